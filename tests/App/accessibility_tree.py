#!/usr/bin/python3
"""The window as a screen reader meets it: runs the probe window on a
virtual X display with Qt's AT-SPI bridge, on a private session bus with
its own accessibility bus, and checks the tree pyatspi reads from it.

    accessibility_tree.py PROBE

Run inside dbus-run-session. Exits 77 (skipped) without Xvfb or pyatspi."""

import os
import subprocess
import sys
import tempfile
import time

try:
    import pyatspi
except ImportError:
    print("SKIP: python3-pyatspi is not installed")
    sys.exit(77)

ROLES_NEEDING_NAMES = {
    "push button", "toggle button", "radio button", "check box", "text", "password text",
    "entry", "list item", "page tab", "combo box", "list",
}


def start_display():
    if not os.path.exists("/usr/bin/Xvfb"):
        print("SKIP: Xvfb is not installed")
        sys.exit(77)
    read, write = os.pipe()
    xvfb = subprocess.Popen(
        ["/usr/bin/Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as pipe:
        number = pipe.readline().strip()
    if not number:
        xvfb.kill()
        sys.exit("Xvfb gave no display")
    return xvfb, ":" + number


def walk(node, depth=0):
    yield node, depth
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, depth + 1)


def find_app(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name:
            return app
    return None


def main():
    probe = sys.argv[1]
    xvfb, display = start_display()
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               QT_ACCESSIBILITY="1", LC_ALL="C.UTF-8")
    for name in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORMTHEME", "GTK_THEME"):
        env.pop(name, None)
    # The probe's own folder lies in one of ours: killed, it cannot remove it.
    scratch = tempfile.TemporaryDirectory(prefix="tavro-a11y-")
    env["TMPDIR"] = scratch.name
    window = subprocess.Popen([probe], env=env, stdout=subprocess.PIPE, text=True)
    failures = []
    try:
        if window.stdout.readline().strip() != "ready":
            sys.exit("the probe did not start")
        app = None
        for _ in range(100):  # the bridge registers on a later turn
            app = find_app("tavro-a11y-probe")
            if app is not None and app.childCount > 0:
                break
            time.sleep(0.1)
        if app is None:
            sys.exit("the probe never appeared on the accessibility bus")
        nodes = []
        for node, depth in walk(app):
            states = node.getState()
            if not states.contains(pyatspi.STATE_SHOWING):
                continue
            nodes.append((node.getRoleName(), node.name, node.description, states, depth))

        def named(role, name):
            return [n for n in nodes if n[0] == role and n[1] == name]

        for role, name, _, states, _ in nodes:
            if role in ROLES_NEEDING_NAMES and not name:
                failures.append("a shown %s has no name" % role)
        for field in ("Name", "Server", "Port", "Login", "Routes", "DNS domains", "Retry pause, s",
                      "Proxy", "Proxy port", "Proxy user"):
            if not named("text", field) and not named("entry", field):
                failures.append("no text field named %r" % field)
        if not named("password text", "Password"):
            failures.append("no password field named 'Password'")
        if not named("password text", "Proxy password"):
            failures.append("no password field named 'Proxy password'")
        # It opens and closes the proxy rows: checked while they show.
        if not named("check box", "HTTP proxy"):
            failures.append("no check box named 'HTTP proxy'")
        for button in ("Application menu", "Connect", "Install", "Save profile", "Delete profile",
                       "Profile", "Import"):
            if not named("push button", button):
                failures.append("no button named %r" % button)
        rows = named("list item", "Office")
        if not rows or rows[0][2] != "Disconnected":
            failures.append("the row 'Office' with its status: %r" % [(r[1], r[2]) for r in rows])
        elif not rows[0][3].contains(pyatspi.STATE_SELECTED) or not rows[0][3].contains(pyatspi.STATE_FOCUSED):
            failures.append("the selected row 'Office' is not selected and focused at launch: %s"
                            % [pyatspi.stateToString(x) for x in rows[0][3].getStates()])
        if not [n for n in nodes if n[1] == "Status: Disconnected"]:
            failures.append("the status capsule does not tell the status")
        for group, items in (("Theme", ("Auto", "Light", "Dark")),
                             ("Server certificate", ("System", "Profile CA", "Off"))):
            radios = [n for n in nodes if n[0] == "radio button" and n[1] in items]
            if sorted(n[1] for n in radios) != sorted(items):
                failures.append("%s segments: %r" % (group, [n[1] for n in radios]))
            elif sum(1 for n in radios if n[3].contains(pyatspi.STATE_CHECKED)) != 1:
                failures.append("%s: not exactly one segment checked" % group)
        tabs = [n[1] for n in nodes if n[0] == "page tab"]
        if tabs != ["Overview", "Details", "Log", "Settings"]:
            failures.append("tabs: %r" % tabs)
        if not [n for n in nodes if n[0] == "combo box" and n[1] == "Language: English"]:
            failures.append("no language picker named 'Language: English'")
    finally:
        window.kill()
        window.wait()
        xvfb.kill()
        xvfb.wait()
        scratch.cleanup()
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        print("the tree:")
        for role, name, description, _, depth in nodes:
            print("  " * depth + "%s %r %r" % (role, name, description))
        return 1
    print("PASS: %d shown nodes, every control named" % len(nodes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
