#include "entry/desktop_entry.h"

#include <array>

#include "prefs/utf8.h"

namespace kadorina {

namespace {

// Characters that make an argument need quotes ("The Exec key").
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

bool representable(std::string_view arg) {
    for (const char ch : arg) {
        const auto c = static_cast<unsigned char>(ch);
        if (isControl(c) && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    return utf8::valid(arg);
}

bool needsQuotes(std::string_view arg) {
    if (arg.empty()) {
        return true;
    }
    for (const char ch : arg) {
        // A carriage return is not reserved, but shells and GLib's parser do
        // not agree on whether it separates arguments: quote it to be sure.
        if (kReserved.find(ch) != std::string_view::npos || ch == '\r') {
            return true;
        }
    }
    return false;
}

// One argument as the Exec key's own syntax wants it, before the value is
// escaped as a string.
std::string quoted(std::string_view arg) {
    const bool quote = needsQuotes(arg);
    std::string out;
    out.reserve(arg.size() + 2);
    if (quote) {
        out += '"';
    }
    for (const char ch : arg) {
        if (ch == '%') {
            out += "%%";
            continue;
        }
        if (quote && (ch == '"' || ch == '`' || ch == '$' || ch == '\\')) {
            out += '\\';
        }
        out += ch;
    }
    if (quote) {
        out += '"';
    }
    return out;
}

// The escapes of the "string" value type.
std::string escapedString(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        switch (ch) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += ch;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> desktopExecValue(std::span<const std::string> argv) {
    if (argv.empty() || argv.front().empty() || argv.front().find('%') != std::string::npos) {
        return std::nullopt;
    }
    std::string line;
    for (const std::string& arg : argv) {
        if (!representable(arg)) {
            return std::nullopt;
        }
        if (!line.empty()) {
            line += ' ';
        }
        line += quoted(arg);
    }
    return escapedString(line);
}

std::optional<std::string> desktopEntry(const std::string& program) {
    const std::array<std::string, 1> argv = {program};
    const std::optional<std::string> exec = desktopExecValue(argv);
    if (!exec) {
        return std::nullopt;
    }
    // A tray utility opens no window at start, so no startup notification:
    // a launcher would otherwise show a busy cursor until it times out.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.4\n"
           "Name=Kadorina\n"
           "Name[ja]=カドリナ\n"
           "Comment=Snap the active window to a half, a quarter, the centre or the whole screen\n"
           "Comment[ja]=作業中のウインドウを画面の半分、四隅、中央、全体にキーひとつで動かします\n"
           "Icon=" +
           std::string(kIconName) +
           "\n"
           "Exec=" +
           *exec +
           "\n"
           "Terminal=false\n"
           "StartupNotify=false\n"
           "Categories=Utility;\n"
           "Keywords=window;snap;tile;half;quarter;shortcut;\n"
           "Keywords[ja]=ウインドウ;配置;ショートカット;\n";
}

}  // namespace kadorina
