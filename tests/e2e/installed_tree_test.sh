#!/usr/bin/env bash
# What a desktop finds in an installed Kadorina: the desktop entry and the
# AppStream metadata validate, the icon named by the entry exists at every
# size, each icon has the pixels its folder names, the entry's program is
# there, and the manual page renders without warnings.
#
#   installed_tree_test.sh --build BUILD_DIR   install BUILD_DIR into a private
#                                               prefix first (cmake --install)
#   installed_tree_test.sh --tree PREFIX       check an installed PREFIX (/usr)
#
# Exits 77 (skipped) when a validator is missing and nothing else failed.
set -euo pipefail

usage() {
    echo "usage: $0 --build BUILD_DIR | --tree PREFIX" >&2
    exit 2
}
[ $# -eq 2 ] || usage

work=$(mktemp -d "${TMPDIR:-/tmp}/kadorina-installed-XXXXXX")
trap 'rm -rf "$work"' EXIT

case $1 in
    --build)
        prefix=$work/usr
        if ! "${CMAKE:-cmake}" --install "$2" --prefix "$prefix" > "$work/install.log" 2>&1; then
            cat "$work/install.log" >&2
            echo "FAIL: cmake --install $2" >&2
            exit 1
        fi
        ;;
    --tree) prefix=$2 ;;
    *) usage ;;
esac

failed=0
skipped=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}
skip() {
    echo "SKIP: $* (scripts/install-deps installs it)" >&2
    skipped=1
}
have() { command -v "$1" > /dev/null 2>&1; }

entry=$prefix/share/applications/kadorina.desktop
metainfo=$prefix/share/metainfo/com.larkfen-apps.kadorina.metainfo.xml
hicolor=$prefix/share/icons/hicolor

for f in "$entry" "$metainfo" "$prefix/share/man/man1/kadorina.1.gz" \
    "$prefix/share/doc/kadorina/copyright" "$prefix/share/doc/kadorina/changelog.gz"; do
    [ -s "$f" ] || fail "missing or empty: ${f#"$prefix"/}"
done

# The desktop entry and the metadata, as the desktop's own tools read them.
if have desktop-file-validate; then
    desktop-file-validate "$entry" || fail "desktop-file-validate ${entry#"$prefix"/}"
else
    skip "desktop-file-validate (desktop-file-utils) is missing"
fi
if have appstreamcli; then
    appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate ${metainfo#"$prefix"/}"
else
    skip "appstreamcli (appstream) is missing"
fi

# What the entry names must be installed.
key() { sed -n "s/^$1=//p" "$entry" | head -n 1; }
exec_program=$(key Exec)
icon=$(key Icon)
[ -x "$prefix/bin/$exec_program" ] || fail "Exec=$exec_program is not $prefix/bin/$exec_program"
[ -n "$icon" ] || fail "the desktop entry names no icon"

# PNG width and height from the IHDR chunk, after the 8-byte signature.
png_size() {
    local bytes
    read -r -a bytes < <(od -An -v -tu1 -N24 "$1" | tr -s ' \n' '  ')
    [ "${#bytes[@]}" -eq 24 ] || return 1
    [ "${bytes[*]:0:8}" = "137 80 78 71 13 10 26 10" ] || return 1
    echo "$(((bytes[16] << 24) | (bytes[17] << 16) | (bytes[18] << 8) | bytes[19]))x$(((bytes[20] << 24) | (bytes[21] << 16) | (bytes[22] << 8) | bytes[23]))"
}

# Every hicolor size from 16 to 512, and the 1024-pixel one in 512x512@2.
for folder in 16x16 32x32 64x64 128x128 256x256 512x512 512x512@2; do
    [ -f "$hicolor/$folder/apps/$icon.png" ] || fail "no icon $folder/apps/$icon.png"
done
index=/usr/share/icons/hicolor/index.theme
shopt -s nullglob
icons=("$hicolor"/*/apps/*.png)
[ ${#icons[@]} -gt 0 ] || fail "no icons in ${hicolor#"$prefix"/}"
for png in "${icons[@]}"; do
    folder=${png#"$hicolor"/}
    folder=${folder%%/*}
    if [[ $folder =~ ^([0-9]+)x([0-9]+)(@([0-9]+))?$ ]]; then
        scale=${BASH_REMATCH[4]:-1}
        want="$((BASH_REMATCH[1] * scale))x$((BASH_REMATCH[2] * scale))"
    else
        fail "icon in a folder that names no size: ${png#"$prefix"/}"
        continue
    fi
    got=$(png_size "$png") || got="not a PNG"
    [ "$got" = "$want" ] || fail "${png#"$prefix"/} is $got, its folder names $want"
    # A folder the theme does not list is never searched.
    if [ -f "$index" ] && ! grep -q "^\[$folder/apps\]$" "$index"; then
        fail "hicolor has no folder $folder/apps"
    fi
done

if have man; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
        "$prefix/share/man/man1/kadorina.1.gz" 2>&1 > /dev/null) || fail "man cannot render kadorina.1"
    [ -z "$warnings" ] || fail "kadorina.1: $warnings"
else
    skip "man (man-db) is missing"
fi

if [ "$failed" -ne 0 ]; then
    exit 1
fi
if [ "$skipped" -ne 0 ]; then
    exit 77
fi
echo "installed tree OK: ${#icons[@]} icons, entry, metadata and manual page"
