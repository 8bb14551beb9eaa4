// The snap latency bench's eyes inside GNOME Shell
// (bench/gnome_snap_latency.cpp). Once the bench has named a window it
// reports that window's frame on every change mutter announces, stamped
// with the shell's CLOCK_MONOTONIC (g_get_monotonic_time) as the signal
// handler runs, and it holds two accelerators of the bench's: one asks the
// bench for a frame over D-Bus and applies the answer (what any program
// deciding outside the shell pays at least), the other applies the frame in
// the shell alone (the floor of an extension). Both apply a frame the way
// the program's extension does (src/gnome/extension/agent.js). It also
// signals, stamped, when those handlers run and when mutter announces a size
// change of the window (a maximise, unmaximise or tile).
//
// Reports are signals sent to the bench's connection alone: GDBus writes
// them on its worker thread, so the shell's main loop only queues them.
// For the bench only; never installed with the program. The legacy
// extension format of GNOME Shell 43 and 44.
'use strict';

const {Gio, GLib, Meta, Shell} = imports.gi;
const Main = imports.ui.main;

const OBJECT_PATH = '/org/kadorina/bench/GnomeObserver';
const INTERFACE_NAME = 'org.kadorina.bench.GnomeObserver';
const INTERFACE = `<node>
  <interface name="${INTERFACE_NAME}">
    <method name="Watch">
      <arg type="t" direction="in" name="id"/>
      <arg type="s" direction="in" name="askAccelerator"/>
      <arg type="s" direction="in" name="scriptAccelerator"/>
      <arg type="s" direction="in" name="left"/>
      <arg type="s" direction="in" name="right"/>
      <arg type="s" direction="out" name="frame"/>
    </method>
    <signal name="Frame"><arg type="s" name="frame"/><arg type="x" name="usec"/></signal>
    <signal name="Handled"><arg type="s" name="key"/><arg type="x" name="usec"/></signal>
  </interface>
</node>`;
// What the bench serves (its method calls are answered by the bench).
const BENCH_PATH = '/org/kadorina/bench/Observer';
const BENCH_INTERFACE = 'org.kadorina.bench.Observer';

function text(r) {
    return `${r.x},${r.y},${r.width},${r.height}`;
}

function parse(t) {
    const [x, y, width, height] = t.split(',').map(Number);
    return {x, y, width, height};
}

function findWindow(id) {
    const actor = global.get_window_actors().find(a => a.meta_window.get_id() === id);
    return actor ? actor.meta_window : null;
}

// As the program's extension applies a frame: a maximised or tiled window
// keeps its frame whatever it is sent.
function apply(w, r) {
    if (w.get_maximized())
        w.unmaximize(Meta.MaximizeFlags.BOTH);
    w.move_resize_frame(true, r.x, r.y, r.width, r.height);
}

class Observer {
    constructor() {
        this._bench = null;
        this._window = null;
        this._windowSignals = [];
        this._actions = new Map();
        this._last = '';
        this._activated = global.display.connect('accelerator-activated',
            (display, action) => this._pressed(action));
        // Mutter announces a maximise, unmaximise or tile as it asks the
        // window for its new size (before the client has answered).
        this._sizeChange = global.window_manager.connect('size-change', (wm, actor) => {
            if (this._window && actor.meta_window === this._window) {
                this._emit('Handled',
                    new GLib.Variant('(sx)', ['size-change', GLib.get_monotonic_time()]));
            }
        });
    }

    destroy() {
        this._release();
        global.window_manager.disconnect(this._sizeChange);
        global.display.disconnect(this._activated);
    }

    _release() {
        for (const id of this._windowSignals)
            this._window.disconnect(id);
        this._windowSignals = [];
        this._window = null;
        for (const action of this._actions.keys())
            global.display.ungrab_accelerator(action);
        this._actions.clear();
    }

    _emit(signal, parameters) {
        if (this._bench) {
            Gio.DBus.session.emit_signal(this._bench, OBJECT_PATH, INTERFACE_NAME, signal,
                parameters);
        }
    }

    _grab(accelerator, handler) {
        const action = global.display.grab_accelerator(accelerator, Meta.KeyBindingFlags.NONE);
        if (action === Meta.KeyBindingAction.NONE)
            return false;
        Main.wm.allowKeybinding(Meta.external_binding_name_for_action(action),
            Shell.ActionMode.NORMAL);
        this._actions.set(action, handler);
        return true;
    }

    _pressed(action) {
        const handler = this._actions.get(action);
        if (handler && this._window)
            handler(this._window);
    }

    // Starts reporting window `id` to the caller, gives it the focus and
    // grabs the two accelerators; the window's frame, or '' when there is
    // no such window or an accelerator is taken.
    WatchAsync([id, askAccelerator, scriptAccelerator, left, right], invocation) {
        this._release();
        const w = findWindow(id);
        if (!w) {
            invocation.return_value(new GLib.Variant('(s)', ['']));
            return;
        }
        this._bench = invocation.get_sender();
        this._window = w;
        this._last = text(w.get_frame_rect());
        const changed = () => {
            const now = GLib.get_monotonic_time();
            const frame = text(w.get_frame_rect());
            if (frame === this._last)
                return;
            this._last = frame;
            this._emit('Frame', new GLib.Variant('(sx)', [frame, now]));
        };
        this._windowSignals.push(w.connect('position-changed', changed));
        this._windowSignals.push(w.connect('size-changed', changed));
        const grabbed =
            this._grab(askAccelerator, win => {
                const now = GLib.get_monotonic_time();
                this._emit('Handled', new GLib.Variant('(sx)', ['ask', now]));
                Gio.DBus.session.call(this._bench, BENCH_PATH, BENCH_INTERFACE, 'Ask',
                    new GLib.Variant('(sx)', [text(win.get_frame_rect()), now]),
                    new GLib.VariantType('(s)'), Gio.DBusCallFlags.NONE, -1, null,
                    (connection, result) => {
                        try {
                            const [answer] = connection.call_finish(result).deep_unpack();
                            apply(win, parse(answer));
                        } catch (e) {
                            logError(e, 'kadorina bench observer');
                        }
                    });
            }) &&
            this._grab(scriptAccelerator, win => {
                this._emit('Handled',
                    new GLib.Variant('(sx)', ['script', GLib.get_monotonic_time()]));
                // To the half the window is not in.
                apply(win, parse(text(win.get_frame_rect()) === left ? right : left));
            });
        Main.activateWindow(w);
        invocation.return_value(new GLib.Variant('(s)', [grabbed ? this._last : '']));
    }
}

class Extension {
    enable() {
        this._observer = new Observer();
        this._object = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this._observer);
        this._object.export(Gio.DBus.session, OBJECT_PATH);
    }

    disable() {
        this._object.unexport();
        this._object = null;
        this._observer.destroy();
        this._observer = null;
    }
}

function init() {
    return new Extension();
}
