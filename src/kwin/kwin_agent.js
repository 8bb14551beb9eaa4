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

    function activeWindow() {
        return plasma6 ? workspace.activeWindow : workspace.activeClient;
    }

    function allWindows() {
        return plasma6 ? workspace.windowList() : workspace.clientList();
    }

    function remember(w) {
        if (!w) {
            return;
        }
        var i = recent.indexOf(w);
        if (i >= 0) {
            recent.splice(i, 1);
        }
        recent.unshift(w);
        if (recent.length > kRecentKept) {
            recent.length = kRecentKept;
        }
    }

    function forget(w) {
        var i = recent.indexOf(w);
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
        var windows = [];
        for (var i = 0; i < recent.length; ++i) {
            windows.push(describe(recent[i]));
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

    function find(id) {
        for (var i = 0; i < recent.length; ++i) {
            if (String(recent[i].internalId) === id) {
                return recent[i];
            }
        }
        var all = allWindows();
        for (var n = 0; n < all.length; ++n) {
            if (String(all[n].internalId) === id) {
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

    function apply(w, request) {
        var target = {x: request.x, y: request.y, width: request.width, height: request.height};
        var settled = false;
        var quiet = new QTimer();
        var limit = new QTimer();
        quiet.singleShot = true;
        quiet.interval = kQuietMs;
        limit.singleShot = true;
        limit.interval = kSettleLimitMs;

        function done() {
            if (settled) {
                return;
            }
            settled = true;
            quiet.stop();
            limit.stop();
            w.frameGeometryChanged.disconnect(changed);
            report(request.serial, w);
        }

        // KWin takes an X11 window's frame as sent and fits it to the
        // window's size steps (WM_NORMAL_HINTS) a moment later: a window
        // with steps has settled only once it has been still for a while.
        var stepped = !!w.basicUnit && (w.basicUnit.width > 1 || w.basicUnit.height > 1);

        function changed() {
            if (same(w.frameGeometry, target) && !stepped) {
                done();
            } else {
                quiet.start();
            }
        }

        quiet.timeout.connect(done);
        limit.timeout.connect(done);
        w.frameGeometryChanged.connect(changed);
        // A maximised window keeps its frame whatever it is sent.
        if (w.maximizable) {
            w.setMaximize(false, false);
        }
        var before = rect(w.frameGeometry);
        w.frameGeometry = target;
        if (same(w.frameGeometry, target) && !stepped) {
            done();
            return;
        }
        limit.start();
        // A Wayland window's new frame comes with its next commit; an X11
        // window's at once.
        if (!same(w.frameGeometry, before)) {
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

    var stacking = workspace.stackingOrder || [];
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
