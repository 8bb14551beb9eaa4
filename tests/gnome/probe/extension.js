// The test harness's eyes and hands inside GNOME Shell
// (tests/support/gnome_session.h): org.gnome.Shell.Eval is off in a normal
// session, so this extension exports a small object on the shell's own bus
// connection instead, where the harness calls it under the name
// org.gnome.Shell. For tests only; never installed with the program.
//
// The legacy extension format of GNOME Shell 43 and 44 (imports.*, init()
// returning an object with enable() and disable()).
'use strict';

const {Clutter, Gio, GLib, Meta} = imports.gi;
const Main = imports.ui.main;

const OBJECT_PATH = '/org/kadorina/test/GnomeProbe';
const INTERFACE = `<node>
  <interface name="org.kadorina.test.GnomeProbe">
    <method name="Snapshot">
      <arg type="s" direction="out" name="json"/>
    </method>
    <method name="MoveResize">
      <arg type="t" direction="in" name="id"/>
      <arg type="i" direction="in" name="x"/>
      <arg type="i" direction="in" name="y"/>
      <arg type="i" direction="in" name="width"/>
      <arg type="i" direction="in" name="height"/>
      <arg type="b" direction="out" name="found"/>
    </method>
    <method name="MoveToMonitor">
      <arg type="t" direction="in" name="id"/>
      <arg type="i" direction="in" name="monitor"/>
      <arg type="b" direction="out" name="found"/>
    </method>
    <method name="Activate">
      <arg type="t" direction="in" name="id"/>
      <arg type="b" direction="out" name="found"/>
    </method>
  </interface>
</node>`;

function rect(r) {
    return {x: r.x, y: r.y, width: r.width, height: r.height};
}

function findWindow(id) {
    const actor = global.get_window_actors().find(a => a.meta_window.get_id() === id);
    return actor ? actor.meta_window : null;
}

class Probe {
    Snapshot() {
        const display = global.display;
        const focus = display.get_focus_window();
        const windows = global.get_window_actors().map(actor => {
            const w = actor.meta_window;
            return {
                id: w.get_id(),
                sequence: w.get_stable_sequence(),
                pid: w.get_pid(),
                title: w.get_title() || '',
                wmClass: w.get_wm_class() || '',
                frame: rect(w.get_frame_rect()),
                buffer: rect(w.get_buffer_rect()),
                monitor: w.get_monitor(),
                focus: w === focus,
                x11: w.get_client_type() === Meta.WindowClientType.X11,
                normal: w.get_window_type() === Meta.WindowType.NORMAL,
                maximized: w.get_maximized(),
                minimized: w.minimized,
                fullscreen: w.is_fullscreen(),
            };
        });
        const workspace = global.workspace_manager.get_active_workspace();
        const monitors = [];
        for (let i = 0; i < display.get_n_monitors(); ++i) {
            monitors.push({
                geometry: rect(display.get_monitor_geometry(i)),
                workArea: rect(workspace.get_work_area_for_monitor(i)),
            });
        }
        const seat = Clutter.get_default_backend().get_default_seat();
        const panelBox = Main.layoutManager.panelBox;
        return JSON.stringify({
            windows,
            monitors,
            primaryMonitor: display.get_primary_monitor(),
            topBar: {x: panelBox.x, y: panelBox.y, width: panelBox.width, height: panelBox.height},
            overview: Main.overview.visible,
            // Private, and the only sign that the start-up animation (which
            // opens the overview, and after which the top bar's strut is in
            // the work area) is over.
            startingUp: Main.layoutManager._startingUp,
            // Mutter adds the remote desktop's virtual keyboard to the seat
            // at its first event; until then the seat offers clients no
            // keyboard.
            keyboard: seat.list_devices().some(
                d => d.get_device_type() === Clutter.InputDeviceType.KEYBOARD_DEVICE),
            // Mutter sets these in its own environment once Xwayland runs.
            display: GLib.getenv('DISPLAY') || '',
            xauthority: GLib.getenv('XAUTHORITY') || '',
        });
    }

    // A maximised window is unmaximised first, which would otherwise keep
    // its frame.
    MoveResize(id, x, y, width, height) {
        const w = findWindow(id);
        if (!w)
            return false;
        if (w.get_maximized())
            w.unmaximize(Meta.MaximizeFlags.BOTH);
        w.move_resize_frame(false, x, y, width, height);
        return true;
    }

    MoveToMonitor(id, monitor) {
        const w = findWindow(id);
        if (!w || monitor < 0 || monitor >= global.display.get_n_monitors())
            return false;
        w.move_to_monitor(monitor);
        return true;
    }

    Activate(id) {
        const w = findWindow(id);
        if (!w)
            return false;
        Main.activateWindow(w);
        return true;
    }
}

class Extension {
    enable() {
        this._object = Gio.DBusExportedObject.wrapJSObject(INTERFACE, new Probe());
        this._object.export(Gio.DBus.session, OBJECT_PATH);
    }

    disable() {
        this._object.unexport();
        this._object = null;
    }
}

function init() {
    return new Extension();
}
