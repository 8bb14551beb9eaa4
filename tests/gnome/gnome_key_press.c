/*
 * gnome_key_press COMBO...: presses keys in GNOME Shell (mutter) through its
 * remote desktop interface on the session bus (org.gnome.Mutter.RemoteDesktop),
 * as a test drives a session with no keyboard.
 *
 * Each COMBO is a list of evdev key codes (linux/input-event-codes.h) joined
 * by '+', e.g. 125+56+105 for Super+Alt+Left: they go down in that order and
 * come up in the reverse order; combos follow one another. The program exits
 * once mutter has accepted every event; mutter hands them on to its input
 * thread, so what they cause may still be on its way.
 *
 * gnome_key_press -: stays connected and reads its combos from standard input
 * instead, a line at a time (combos separated by blanks). After each line it
 * writes one line to standard output:
 *   pressed <ns>   the line's combos were sent; <ns> is CLOCK_MONOTONIC
 *                  (std::chrono::steady_clock on Linux) in nanoseconds, read
 *                  right before the first key event was sent
 *   bad <line>     the line is not a list of combos; nothing was pressed
 * It ends at the end of its input (exit status 0) or when a call fails (4).
 *
 * Mutter takes input only from the connection that created the remote
 * desktop session, and only between Start and Stop; the session ends when
 * that connection goes away, so every key goes through this one connection.
 *
 * Exit status: 0 done, 1 usage, 2 no session bus, 3 no remote desktop session
 * (mutter does not offer one, or refused to start it), 4 a call failed while
 * sending.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <gio/gio.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kMaxKeys = 16, kCallTimeoutMs = 5000 };

static const char* const kService = "org.gnome.Mutter.RemoteDesktop";
static const char* const kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";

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

/* Calls a method of the session; FALSE, with the reason on standard error,
 * when it failed. Takes `args`. */
static gboolean callSession(GDBusConnection* bus, const char* path, const char* method,
                            GVariant* args) {
    GError* error = NULL;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kService, path, kSessionInterface, method, args, NULL,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, NULL, &error);
    if (reply == NULL) {
        fprintf(stderr, "gnome_key_press: %s: %s\n", method, error->message);
        g_error_free(error);
        return FALSE;
    }
    g_variant_unref(reply);
    return TRUE;
}

/* Presses one combo: down in order, up in reverse. */
static gboolean pressCombo(GDBusConnection* bus, const char* path, const uint32_t* codes,
                           int count) {
    for (int k = 0; k < count; ++k) {
        if (!callSession(bus, path, "NotifyKeyboardKeycode",
                         g_variant_new("(ub)", codes[k], TRUE))) {
            return FALSE;
        }
    }
    for (int k = count - 1; k >= 0; --k) {
        if (!callSession(bus, path, "NotifyKeyboardKeycode",
                         g_variant_new("(ub)", codes[k], FALSE))) {
            return FALSE;
        }
    }
    return TRUE;
}

/* The standard-input mode; the exit status. */
static int pressLines(GDBusConnection* bus, const char* path) {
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
            if (!pressCombo(bus, path, codes[c], counts[c])) {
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
    GError* error = NULL;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (bus == NULL) {
        fprintf(stderr, "%s: no session bus: %s\n", argv[0], error->message);
        g_error_free(error);
        return 2;
    }
    GVariant* created = g_dbus_connection_call_sync(
        bus, kService, "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
        "CreateSession", NULL, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallTimeoutMs, NULL, &error);
    if (created == NULL) {
        fprintf(stderr, "%s: CreateSession: %s\n", argv[0], error->message);
        g_error_free(error);
        g_object_unref(bus);
        return 3;
    }
    gchar* path = NULL;
    g_variant_get(created, "(o)", &path);
    g_variant_unref(created);
    int status = 0;
    if (!callSession(bus, path, "Start", NULL)) {
        status = 3;
    } else {
        if (fromInput) {
            status = pressLines(bus, path);
        }
        for (int i = 1; i < argc && status == 0 && !fromInput; ++i) {
            uint32_t codes[kMaxKeys];
            if (!pressCombo(bus, path, codes, parseCombo(argv[i], codes))) {
                status = 4;
            }
        }
        /* Stop releases whatever the session still holds down. */
        callSession(bus, path, "Stop", NULL);
    }
    g_free(path);
    g_dbus_connection_flush_sync(bus, NULL, NULL);
    g_object_unref(bus);
    return status;
}
