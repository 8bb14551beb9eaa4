// Kadorina's agent inside GNOME Shell. It holds no rules: for each action it
// gives the program one snapshot (the windows used last, every monitor with
// its work area, the pointer) and applies the frames it is sent, answering
// once each has settled. Its shortcuts are GNOME Shell keybindings whose keys
// the program sets.
//
// Only the program may call it: calls are answered for the owner of the
// program's bus name alone (as GNOME Shell's own services check their
// callers' names), and its signals are sent to that owner only, since they
// name windows and processes.
//
// Written once for both extension formats: the build puts the imports of
// GNOME 43/44 or of GNOME 45+ before it, which define Gio, GLib, Meta, Shell
// and Main.

const kAgentName = 'com.larkfen_apps.Kadorina.Shell';
const kProgramName = 'com.larkfen_apps.Kadorina';
const kObjectPath = '/com/larkfen_apps/Kadorina/Shell';
const kInterfaceXml = `<node>
  <interface name="com.larkfen_apps.Kadorina.Shell">
    <method name="GetSnapshot"><arg type="s" direction="out" name="snapshot"/></method>
    <method name="MoveResize">
      <arg type="s" direction="in" name="id"/>
      <arg type="s" direction="in" name="frame"/>
      <arg type="s" direction="out" name="settled"/>
    </method>
    <method name="SetKeys">
      <arg type="u" direction="in" name="slot"/>
      <arg type="s" direction="in" name="accelerator"/>
      <arg type="u" direction="in" name="keycode"/>
      <arg type="u" direction="in" name="mask"/>
      <arg type="b" direction="out" name="bound"/>
    </method>
    <signal name="Pressed"><arg type="u" name="slot"/><arg type="s" name="snapshot"/></signal>
    <signal name="Activated"><arg type="i" name="pid"/></signal>
  </interface>
</node>`;

// The keys of the extension's settings, one per target, by slot - 1. They
// name the keybindings too, in the one namespace mutter and the shell share
// ("maximize" is mutter's own).
const kSlotKeys = ['kadorina-left', 'kadorina-top', 'kadorina-right', 'kadorina-maximize',
    'kadorina-center', 'kadorina-top-left', 'kadorina-top-right', 'kadorina-bottom-left',
    'kadorina-bottom-right'];

// After a new frame, how long to wait for a window that takes a size of its
// own (a terminal's size steps) to stop changing, and at most.
const kQuietMs = 40;
const kSettleLimitMs = 400;
// How long a maximised or tiled window may take to take its frame back.
const kUnmaximizeLimitMs = 200;

// The keybindings stay registered with mutter from the first enable until
// a while after the last disable, and are switched on and off by their keys
// alone: mutter frees a removed keybinding's handler at once but rebuilds its
// table of keys later, from an idle, and a key pressed in between crashes the
// shell. Keys are emptied first; the keybindings go once mutter has seen that.
let keybindings = null;  // {settings, actions: slot -> action}
let keybindingsRemoval = 0;
let pressedSlot = null;  // the enabled agent's press handler

function registerKeybindings(settings) {
    if (keybindingsRemoval) {
        GLib.source_remove(keybindingsRemoval);
        keybindingsRemoval = 0;
    }
    if (keybindings)
        return keybindings;
    const actions = new Map();
    kSlotKeys.forEach((key, i) => {
        settings.set_strv(key, []);
        const action = Main.wm.addKeybinding(key, settings, Meta.KeyBindingFlags.IGNORE_AUTOREPEAT,
            Shell.ActionMode.NORMAL | Shell.ActionMode.OVERVIEW,
            () => pressedSlot?.(i + 1));
        actions.set(i + 1, action);
    });
    keybindings = {settings, actions};
    return keybindings;
}

function releaseKeybindings() {
    if (!keybindings)
        return;
    kSlotKeys.forEach(key => keybindings.settings.set_strv(key, []));
    if (keybindingsRemoval)
        return;
    keybindingsRemoval = GLib.idle_add(GLib.PRIORITY_LOW, () => {
        keybindingsRemoval = 0;
        kSlotKeys.forEach(key => Main.wm.removeKeybinding(key));
        keybindings = null;
        return GLib.SOURCE_REMOVE;
    });
}

function rect(r) {
    return {x: r.x, y: r.y, width: r.width, height: r.height};
}

function same(a, b) {
    return a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
}

function describe(w) {
    const type = w.get_window_type();
    return {
        id: String(w.get_id()),
        pid: w.get_pid(),
        frame: rect(w.get_frame_rect()),
        normal: type === Meta.WindowType.NORMAL,
        dialog: type === Meta.WindowType.DIALOG || type === Meta.WindowType.MODAL_DIALOG,
        fullScreen: w.is_fullscreen(),
        minimized: w.minimized,
        moveable: w.allows_move(),
        resizeable: w.allows_resize(),
    };
}

function windowsByRecentUse() {
    return global.display.get_tab_list(Meta.TabList.NORMAL_ALL, null);
}

function snapshot() {
    const focus = global.display.focus_window;
    const windows = windowsByRecentUse();
    if (focus && windows.indexOf(focus) > 0)
        windows.splice(windows.indexOf(focus), 1);
    if (focus && windows.indexOf(focus) !== 0)
        windows.unshift(focus);
    const display = global.display;
    const workspace = global.workspace_manager.get_active_workspace();
    const order = [display.get_primary_monitor()];
    for (let i = 0; i < display.get_n_monitors(); ++i) {
        if (i !== order[0])
            order.push(i);
    }
    const [x, y] = global.get_pointer();
    // Of each process, the program asks for the window used last and the
    // normal window used last: the rest is left out.
    const last = new Set();
    const lastNormal = new Set();
    const wanted = windows.filter(w => {
        const pid = w.get_pid();
        const normal = w.get_window_type() === Meta.WindowType.NORMAL;
        if (last.has(pid) && (lastNormal.has(pid) || !normal))
            return false;
        last.add(pid);
        if (normal)
            lastNormal.add(pid);
        return true;
    });
    return JSON.stringify({
        windows: wanted.map(describe),
        active: !!focus,
        screens: order.map(i => ({
            frame: rect(display.get_monitor_geometry(i)),
            area: rect(workspace.get_work_area_for_monitor(i)),
        })),
        pointer: {x, y},
    });
}

function findWindow(id) {
    return global.get_window_actors().map(a => a.meta_window).find(w => String(w.get_id()) === id) ?? null;
}

class KadorinaAgent {
    constructor(settings) {
        this._keybindings = registerKeybindings(settings);
        pressedSlot = slot => this._emit('Pressed', new GLib.Variant('(us)', [slot, snapshot()]));
        this._program = null;
        this._object = Gio.DBusExportedObject.wrapJSObject(kInterfaceXml, this);
        this._object.export(Gio.DBus.session, kObjectPath);
        this._watch = Gio.bus_watch_name_on_connection(Gio.DBus.session, kProgramName,
            Gio.BusNameWatcherFlags.NONE,
            (connection, name, owner) => {
                this._program = owner;
            },
            () => {
                this._program = null;
                // The program is gone: its keys go with it.
                this._clearKeys();
            });
        this._focus = global.display.connect('notify::focus-window', () => {
            const w = global.display.focus_window;
            if (w)
                this._emit('Activated', new GLib.Variant('(i)', [w.get_pid()]));
        });
        this._name = Gio.bus_own_name_on_connection(Gio.DBus.session, kAgentName,
            Gio.BusNameOwnerFlags.NONE, null, null);
    }

    destroy() {
        Gio.bus_unown_name(this._name);
        global.display.disconnect(this._focus);
        Gio.bus_unwatch_name(this._watch);
        pressedSlot = null;
        releaseKeybindings();
        this._object.unexport();
        this._object = null;
    }

    _emit(signal, parameters) {
        if (!this._program)
            return;
        Gio.DBus.session.emit_signal(this._program, kObjectPath,
            'com.larkfen_apps.Kadorina.Shell', signal, parameters);
    }

    // Answers `invocation` only when it comes from the program.
    _allowed(invocation) {
        if (this._program && invocation.get_sender() === this._program)
            return true;
        invocation.return_dbus_error('org.freedesktop.DBus.Error.AccessDenied',
            'only Kadorina may call this object');
        return false;
    }

    GetSnapshotAsync(parameters, invocation) {
        if (!this._allowed(invocation))
            return;
        invocation.return_value(new GLib.Variant('(s)', [snapshot()]));
    }

    MoveResizeAsync([id, frame], invocation) {
        if (!this._allowed(invocation))
            return;
        let target;
        try {
            target = JSON.parse(frame);
        } catch (e) {
            invocation.return_value(new GLib.Variant('(s)', ['']));
            return;
        }
        const w = findWindow(id);
        if (!w) {
            invocation.return_value(new GLib.Variant('(s)', ['']));
            return;
        }
        this._apply(w, rect(target), settled => {
            invocation.return_value(new GLib.Variant('(s)', [JSON.stringify(settled)]));
        });
    }

    _apply(w, target, done) {
        // A maximised or tiled window keeps its frame whatever it is sent.
        // Leaving that state sends the client a frame of its own, and a
        // move made before the client has answered is undone by the
        // answer: move once the frame it left for has come (or not at
        // all, by the limit).
        if (!w.get_maximized()) {
            this._move(w, target, done);
            return;
        }
        let moved = false;
        let limit = 0;
        let id = 0;
        const move = () => {
            if (moved)
                return;
            moved = true;
            w.disconnect(id);
            if (limit)
                GLib.source_remove(limit);
            limit = 0;
            this._move(w, target, done);
        };
        id = w.connect('size-changed', move);
        limit = GLib.timeout_add(GLib.PRIORITY_DEFAULT, kUnmaximizeLimitMs, () => {
            limit = 0;
            move();
            return GLib.SOURCE_REMOVE;
        });
        w.unmaximize(Meta.MaximizeFlags.BOTH);
    }

    _move(w, target, done) {
        let finished = false;
        let quiet = 0;
        let limit = 0;
        const ids = [];
        const finish = () => {
            if (finished)
                return;
            finished = true;
            if (quiet)
                GLib.source_remove(quiet);
            if (limit)
                GLib.source_remove(limit);
            ids.forEach(id => w.disconnect(id));
            done(rect(w.get_frame_rect()));
        };
        const changed = () => {
            if (same(w.get_frame_rect(), target)) {
                finish();
                return;
            }
            if (quiet)
                GLib.source_remove(quiet);
            quiet = GLib.timeout_add(GLib.PRIORITY_DEFAULT, kQuietMs, () => {
                quiet = 0;
                finish();
                return GLib.SOURCE_REMOVE;
            });
        };
        ids.push(w.connect('position-changed', changed));
        ids.push(w.connect('size-changed', changed));
        w.move_resize_frame(true, target.x, target.y, target.width, target.height);
        if (same(w.get_frame_rect(), target)) {
            finish();
            return;
        }
        limit = GLib.timeout_add(GLib.PRIORITY_DEFAULT, kSettleLimitMs, () => {
            limit = 0;
            finish();
            return GLib.SOURCE_REMOVE;
        });
    }

    SetKeysAsync([slot, accelerator, keycode, mask], invocation) {
        if (!this._allowed(invocation))
            return;
        const key = kSlotKeys[slot - 1];
        const action = this._keybindings.actions.get(slot) ?? Meta.KeyBindingAction.NONE;
        if (!key || action === Meta.KeyBindingAction.NONE) {
            invocation.return_value(new GLib.Variant('(b)', [false]));
            return;
        }
        if (accelerator === '') {
            this._keybindings.settings.set_strv(key, []);
            invocation.return_value(new GLib.Variant('(b)', [true]));
            return;
        }
        // A key one of GNOME's own keybindings holds stays GNOME's.
        const holder = keycode !== 0
            ? global.display.get_keybinding_action(keycode, mask) : Meta.KeyBindingAction.NONE;
        if (holder !== Meta.KeyBindingAction.NONE && holder !== action) {
            this._keybindings.settings.set_strv(key, []);
            invocation.return_value(new GLib.Variant('(b)', [false]));
            return;
        }
        this._keybindings.settings.set_strv(key, [accelerator]);
        invocation.return_value(new GLib.Variant('(b)', [true]));
    }

    _clearKeys() {
        kSlotKeys.forEach(key => this._keybindings.settings.set_strv(key, []));
    }
}
