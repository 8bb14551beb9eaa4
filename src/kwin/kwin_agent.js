// Kadorina's agent inside KWin. It holds no rules: for each action it sends
// the program one snapshot (the windows used last, every screen with the
// part panels leave free, the pointer) and applies the frames it is sent,
// reporting each one once it has settled. The program prepends `kadorina`
// (its bus name, object path, interface and the shortcuts to register).
//
// Plasma 5.27 names windows "clients" (workspace.activeClient, clientList,
// clientActivated, screens by index); Plasma 6 names them windows
// (activeWindow, windowList, windowActivated, screens as outputs).
(function () {
    "use strict";

    var plasma6 = typeof workspace.windowList === "function";
    // Windows the user worked in, most recent first: the program looks for
    // an application's last window here while its own window is in front.
    var recent = [];
    var kRecentKept = 16;
    // After a new frame, how long to wait for a window that takes a size of
    // its own (a terminal's size steps) to stop changing, and at most.
    var kQuietMs = 50;
    var kSettleLimitMs = 400;
    // The timers of frames being applied: held here, or the script engine
    // may collect them before they fire.
    var settling = [];

    function activeWindow() {
        return plasma6 ? workspace.activeWindow : workspace.activeClient;
    }

    function allWindows() {
        return plasma6 ? workspace.windowList() : workspace.clientList();
    }

    // KWin hands scripts a new wrapper of the same window now and then, so
    // windows are told apart by their ids, never by identity.
    function idOf(w) {
        return String(w.internalId);
    }

    function indexOf(w) {
        var id = idOf(w);
        for (var i = 0; i < recent.length; ++i) {
            if (idOf(recent[i]) === id) {
                return i;
            }
        }
        return -1;
    }

    function remember(w) {
        if (!w) {
            return;
        }
        var i = indexOf(w);
        if (i >= 0) {
            recent.splice(i, 1);
        }
        recent.unshift(w);
        if (recent.length > kRecentKept) {
            recent.length = kRecentKept;
        }
    }

    function forget(w) {
        var i = indexOf(w);
        if (i >= 0) {
            recent.splice(i, 1);
        }
    }

    function rect(r) {
        return {x: r.x, y: r.y, width: r.width, height: r.height};
    }

    function describe(w) {
        return {
            id: String(w.internalId),
            pid: w.pid,
            frame: rect(w.frameGeometry),
            normal: !!w.normalWindow,
            dialog: !!w.dialog,
            fullScreen: !!w.fullScreen,
            minimized: !!w.minimized,
            moveable: !!w.moveable,
            resizeable: !!w.resizeable
        };
    }

    function screens() {
        var out = [];
        var desktop = workspace.currentDesktop;
        if (plasma6) {
            var outputs = workspace.screens;
            for (var i = 0; i < outputs.length; ++i) {
                out.push({
                    frame: rect(outputs[i].geometry),
                    area: rect(workspace.clientArea(KWin.MaximizeArea, outputs[i], desktop))
                });
            }
        } else {
            for (var n = 0; n < workspace.numScreens; ++n) {
                out.push({
                    frame: rect(workspace.clientArea(KWin.ScreenArea, n, desktop)),
                    area: rect(workspace.clientArea(KWin.MaximizeArea, n, desktop))
                });
            }
        }
        return out;
    }

    function snapshot() {
        var active = activeWindow();
        remember(active);
        // Of each process, the program asks for the window used last and
        // the normal window used last: the rest is left out.
        var windows = [];
        var last = {};
        var lastNormal = {};
        for (var i = 0; i < recent.length; ++i) {
            var w = recent[i];
            // A window closing right now is no window to move.
            try {
                var pid = w.pid;
                var normal = !!w.normalWindow;
                if (last[pid] && (lastNormal[pid] || !normal)) {
                    continue;
                }
                windows.push(describe(w));
                last[pid] = true;
                lastNormal[pid] = lastNormal[pid] || normal;
            } catch (e) {
                continue;
            }
        }
        var c = workspace.cursorPos;
        return JSON.stringify({
            windows: windows,
            active: !!active,
            screens: screens(),
            pointer: {x: c.x, y: c.y}
        });
    }

    function call(method) {
        var args = [kadorina.service, kadorina.path, kadorina.interface, method];
        for (var i = 1; i < arguments.length; ++i) {
            args.push(arguments[i]);
        }
        callDBus.apply(null, args);
    }

    // The window a frame is for was in the snapshot, so it is almost always
    // among the recent ones: the whole list, a wrapper made for each window,
    // is the fallback.
    function find(id) {
        for (var i = 0; i < recent.length; ++i) {
            if (idOf(recent[i]) === id) {
                return recent[i];
            }
        }
        var all = allWindows();
        for (var n = 0; n < all.length; ++n) {
            if (idOf(all[n]) === id) {
                return all[n];
            }
        }
        return null;
    }

    function same(a, b) {
        return a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
    }

    function report(serial, w) {
        call("Settled", String(serial), w ? JSON.stringify(rect(w.frameGeometry)) : "", answer);
    }

    // The program's answer: the next frame of the action, or nothing once
    // the action is over.
    function answer(reply) {
        if (typeof reply !== "string" || reply === "") {
            return;
        }
        var request;
        try {
            request = JSON.parse(reply);
        } catch (e) {
            return;
        }
        var w = find(String(request.id));
        if (!w) {
            report(request.serial, null);
            return;
        }
        apply(w, request);
    }

    // The window's own limits on its frame: KWin keeps a Wayland window to
    // them, but not an X11 window whose frame a script sets
    // (WM_NORMAL_HINTS' minimum and maximum size).
    function limited(w, target) {
        var out = {x: target.x, y: target.y, width: target.width, height: target.height};
        var client = w.clientGeometry;
        var extraW = client ? w.frameGeometry.width - client.width : 0;
        var extraH = client ? w.frameGeometry.height - client.height : 0;
        var min = w.minSize;
        var max = w.maxSize;
        if (max && max.width > 0 && max.height > 0) {
            out.width = Math.min(out.width, max.width + extraW);
            out.height = Math.min(out.height, max.height + extraH);
        }
        if (min) {
            out.width = Math.max(out.width, min.width + extraW);
            out.height = Math.max(out.height, min.height + extraH);
        }
        return out;
    }

    function apply(w, request) {
        var target = limited(w, {x: request.x, y: request.y, width: request.width,
                                 height: request.height});
        // KWin takes an X11 window's frame as sent and fits it to the
        // window's size steps (WM_NORMAL_HINTS) only after the client has
        // answered, which can take a good part of a frame or more: such a
        // window has settled when its frame has left the one sent and then
        // kept still, or at the limit.
        // A frame of the same size only moves the window: nothing to fit.
        var before = rect(w.frameGeometry);
        var stepped = !!w.basicUnit && (w.basicUnit.width > 1 || w.basicUnit.height > 1) &&
            (target.width !== before.width || target.height !== before.height);
        // A maximised window keeps its frame whatever it is sent.
        if (w.maximizable) {
            w.setMaximize(false, false);
        }
        // The frame first, what watches it after: a change KWin makes at
        // once is seen below, a later one by the watch.
        w.frameGeometry = target;

        var settled = false;
        var quiet = new QTimer();
        var limit = new QTimer();
        quiet.singleShot = true;
        quiet.interval = kQuietMs;
        limit.singleShot = true;
        limit.interval = kSettleLimitMs;
        var timers = {quiet: quiet, limit: limit};
        settling.push(timers);

        function done() {
            if (settled) {
                return;
            }
            settled = true;
            quiet.stop();
            limit.stop();
            settling.splice(settling.indexOf(timers), 1);
            w.frameGeometryChanged.disconnect(changed);
            report(request.serial, w);
        }

        function changed() {
            if (!same(w.frameGeometry, target)) {
                quiet.start();
            } else if (stepped) {
                // Sent on its way (KWin may move and resize in two steps):
                // the client has yet to fit it.
                quiet.stop();
            } else {
                done();
            }
        }

        quiet.timeout.connect(done);
        limit.timeout.connect(done);
        w.frameGeometryChanged.connect(changed);
        limit.start();
        if (same(w.frameGeometry, target)) {
            if (!stepped) {
                done();
            }
        } else if (!same(w.frameGeometry, before)) {
            // A Wayland window's new frame comes with its next commit; this
            // one took a frame of its own at once.
            quiet.start();
        }
    }

    kadorina.actions.forEach(function (action) {
        registerShortcut(action.name, action.text, "", function () {
            call("Pressed", String(action.slot), snapshot(), answer);
        });
    });
    registerShortcut(kadorina.snapshotAction.name, kadorina.snapshotAction.text, "", function () {
        call("Snapshot", snapshot(), answer);
    });

    // Plasma 6 lists windows bottom to top; 5.27 scripts see no stacking
    // order, and its window list stands in.
    var stacking = workspace.stackingOrder || allWindows();
    for (var i = 0; i < stacking.length; ++i) {
        if (stacking[i].normalWindow) {
            remember(stacking[i]);
        }
    }
    remember(activeWindow());
    (plasma6 ? workspace.windowActivated : workspace.clientActivated).connect(function (w) {
        if (w) {
            remember(w);
            call("Activated", String(w.pid));
        }
    });
    (plasma6 ? workspace.windowRemoved : workspace.clientRemoved).connect(forget);

    call("Hello", plasma6 ? "6" : "5");
})();
