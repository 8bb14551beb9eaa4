/*
 * kwin_fake_key COMBO...: presses keys in KWin through its fake-input Wayland
 * protocol (org_kde_kwin_fake_input, plasma-wayland-protocols), as a test
 * drives a session with no keyboard.
 *
 * Each COMBO is a list of evdev key codes (linux/input-event-codes.h) joined
 * by '+', e.g. 125+56+105 for Super+Alt+Left: they go down in that order and
 * come up in the reverse order; combos follow one another. The program exits
 * once the compositor has handled every request (a roundtrip after the last).
 *
 * kwin_fake_key -: stays connected and reads its combos from standard input
 * instead, a line at a time (combos separated by blanks), so that a
 * benchmark pays for neither a process start nor the authorisation per
 * press. After each line it writes one line to standard output:
 *   pressed <ns>   the line's combos were handled; <ns> is CLOCK_MONOTONIC
 *                  (std::chrono::steady_clock on Linux) in nanoseconds, read
 *                  right before the first key event was sent
 *   bad <line>     the line is not a list of combos; nothing was pressed
 * Each combo is handled before the next, as with arguments. It ends at the
 * end of its input (exit status 0) or when the connection fails (4).
 *
 * KWin offers the protocol only to a program whose executable is the Exec= of
 * a desktop entry that lists it in X-KDE-Wayland-Interfaces; without one the
 * global is simply missing from the registry, which this program reports
 * with exit status 3.
 *
 * Exit status: 0 done, 1 usage, 2 no Wayland connection, 3 no fake input
 * (not authorised), 4 the connection failed while sending.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

/* keyboard_key came with version 4 of the interface. */
enum { kKeyboardKeyVersion = 4, kMaxKeys = 16 };
/* wl_keyboard's key states, which keyboard_key takes as well. */
enum { kReleased = 0, kPressed = 1 };

struct State {
    struct org_kde_kwin_fake_input* fakeInput;
};

static void onGlobal(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t version) {
    struct State* state = data;
    if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 &&
        version >= kKeyboardKeyVersion) {
        state->fakeInput = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface,
                                            kKeyboardKeyVersion);
    }
}

static void onGlobalRemove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

/* Parses "a+b+c" into `codes`; the count, or -1 when the text is not a combo
 * of key codes. */
static int parseCombo(const char* text, uint32_t* codes) {
    int count = 0;
    const char* p = text;
    for (;;) {
        char* end = NULL;
        errno = 0;
        const unsigned long code = strtoul(p, &end, 10);
        if (end == p || errno != 0 || code == 0 || code > 0x2ff || count == kMaxKeys) {
            return -1;
        }
        codes[count++] = (uint32_t)code;
        if (*end == '\0') {
            return count;
        }
        if (*end != '+') {
            return -1;
        }
        p = end + 1;
    }
}

/* Presses one combo: down in order, up in reverse. */
static void pressCombo(struct org_kde_kwin_fake_input* fakeInput, const uint32_t* codes,
                       int count) {
    for (int k = 0; k < count; ++k) {
        org_kde_kwin_fake_input_keyboard_key(fakeInput, codes[k], kPressed);
    }
    for (int k = count - 1; k >= 0; --k) {
        org_kde_kwin_fake_input_keyboard_key(fakeInput, codes[k], kReleased);
    }
}

/* The standard-input mode; the exit status. */
static int pressLines(struct wl_display* display, struct org_kde_kwin_fake_input* fakeInput) {
    char* line = NULL;
    size_t capacity = 0;
    ssize_t length;
    int status = 0;
    while (status == 0 && (length = getline(&line, &capacity, stdin)) >= 0) {
        if (length > 0 && line[length - 1] == '\n') {
            line[--length] = '\0';
        }
        /* Every combo is checked before any key goes down. */
        uint32_t codes[kMaxKeys][kMaxKeys];
        int counts[kMaxKeys];
        int combos = 0;
        int ok = 1;
        char* copy = strdup(line);
        char* save = NULL;
        if (copy == NULL) {
            status = 4;
            break;
        }
        for (char* word = strtok_r(copy, " \t", &save); word != NULL && ok;
             word = strtok_r(NULL, " \t", &save)) {
            ok = combos < kMaxKeys && (counts[combos] = parseCombo(word, codes[combos])) > 0;
            ++combos;
        }
        free(copy);
        if (!ok || combos == 0) {
            printf("bad %s\n", line);
            fflush(stdout);
            continue;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        for (int c = 0; c < combos && status == 0; ++c) {
            pressCombo(fakeInput, codes[c], counts[c]);
            if (wl_display_roundtrip(display) < 0) {
                fprintf(stderr, "kwin_fake_key: the Wayland connection failed\n");
                status = 4;
            }
        }
        if (status == 0) {
            printf("pressed %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
            fflush(stdout);
        }
    }
    free(line);
    return status;
}

int main(int argc, char** argv) {
    const int fromInput = argc == 2 && strcmp(argv[1], "-") == 0;
    if (argc < 2) {
        fprintf(stderr,
                "usage: %s COMBO...  (COMBO: evdev key codes joined by '+')\n"
                "       %s -         (combos from standard input, a line at a time)\n",
                argv[0], argv[0]);
        return 1;
    }
    for (int i = 1; i < argc && !fromInput; ++i) {
        uint32_t codes[kMaxKeys];
        if (parseCombo(argv[i], codes) < 0) {
            fprintf(stderr, "%s: not a combo of key codes: %s\n", argv[0], argv[i]);
            return 1;
        }
    }
    struct wl_display* display = wl_display_connect(NULL);
    if (display == NULL) {
        fprintf(stderr, "%s: cannot connect to the Wayland display\n", argv[0]);
        return 2;
    }
    struct State state = {NULL};
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &state);
    if (wl_display_roundtrip(display) < 0 || state.fakeInput == NULL) {
        fprintf(stderr, "%s: the compositor offers no %s (version %d)\n", argv[0],
                org_kde_kwin_fake_input_interface.name, kKeyboardKeyVersion);
        wl_registry_destroy(registry);
        wl_display_disconnect(display);
        return 3;
    }
    org_kde_kwin_fake_input_authenticate(state.fakeInput, "kwin_fake_key", "tests press keys");
    int status = 0;
    if (fromInput) {
        status = pressLines(display, state.fakeInput);
    }
    for (int i = 1; i < argc && status == 0 && !fromInput; ++i) {
        uint32_t codes[kMaxKeys];
        pressCombo(state.fakeInput, codes, parseCombo(argv[i], codes));
        /* One combo handled before the next, each press and release seen in
         * order by whoever has the keyboard focus. */
        if (wl_display_roundtrip(display) < 0) {
            fprintf(stderr, "%s: the Wayland connection failed\n", argv[0]);
            status = 4;
        }
    }
    org_kde_kwin_fake_input_destroy(state.fakeInput);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return status;
}
