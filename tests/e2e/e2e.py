#!/usr/bin/env python3
"""End-to-end tests of the desktop program, each run inside desktop_session.sh.

    e2e.py <scenario>

Pages are driven through WebKitWebDriver (the program allows automation only in test builds and only
when QUORVEL_TEST_AUTOMATION=1); windows and the tray icon through xdotool and xwininfo. Screenshots
go to $QUORVEL_E2E_OUT. Every wait polls with a deadline; only keys are paced as a person types them.
"""
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import webdriver_client
from webdriver_client import process_gone

APP = os.environ["QUORVEL_APP"]
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.environ.get("QUORVEL_E2E_OUT", "/tmp")
FIXTURES = os.environ.get("QUORVEL_FIXTURES", "")
DATA_DIR = os.path.join(os.environ["XDG_DATA_HOME"], "app.quorvel.vault")
SCENARIO = "e2e"
# How long any wait may take before it counts as a hang: minutes, as an Argon2id derivation in a
# sanitizer build, a file chooser or a quit may take that long on a busy machine. The scenarios
# check what happens, never how fast (the bench measures that).
HANG = 180
START_TIMEOUT = HANG
# Every program output of the scenario (name, function returning the text so far), checked at its end.
OUTPUTS = []
PROGRAMS = []  # every program started directly, for the report of a failed scenario
# Lines that fail a scenario wherever they appear in the program's output: GTK, GDK and GLib
# assertions, the check that web-engine objects are released on the main thread, and the engine's
# allocator refusing a free.
BAD_OUTPUT = re.compile(r"^.*(?:CRITICAL \*\*|engine object released off the main thread|pas panic).*$", re.M)


def app_env(**extra):
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")  # GTK and fontconfig keep caches until exit
    env.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")  # no GPU under Xvfb
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
    env.update(extra)
    return env


def wait_for(what, predicate, timeout=HANG, interval=0.1):
    """The first true value of `predicate`; past `timeout`, a failure that says whether the program
    was still running."""
    return webdriver_client.wait_for(what, predicate, timeout, interval, fail=lambda message: check(False, message))


def eventually(predicate, timeout):
    """Whether `predicate` comes true within `timeout` seconds."""
    try:
        wait_for("a condition", predicate, timeout)
        return True
    except AssertionError:
        return False


def check(condition, message):
    if not condition:
        raise AssertionError(message + programs_state())


def programs_state():
    """Whether each program started directly is still running, as a failure finds it."""
    states = ["program %d %s" % (p.process.pid, "running" if p.process.poll() is None else
                                 "ended with status %s" % p.process.returncode) for p in PROGRAMS]
    return " (%s)" % ", ".join(states) if states else ""


def run(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout


def windows_named(name):
    """Ids of the top-level X windows whose title is exactly `name`.

    The search walks the window tree one request at a time; a window the window manager moves
    between its frame and the root meanwhile (as it does whenever a window is shown or hidden) is
    missed by that walk. Two walks that agree are taken as the answer."""
    def search():
        return [int(w) for w in run("xdotool", "search", "--name", "^%s$" % re.escape(name)).split()]

    previous = search()
    for _ in range(20):
        current = search()
        if sorted(current) == sorted(previous):
            return current
        previous = current
        time.sleep(0.1)
    return previous


def window_info(window):
    """Map state and absolute top-left corner of an X window; None once it no longer exists.

    xwininfo ends on an error when the window's frame goes while it looks for it (the window
    manager drops the frame of a window being hidden): such a reading is taken again."""
    for _ in range(20):
        reading = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True)
        out = reading.stdout
        state = re.search(r"Map State: (\w+)", out)
        if state:
            x = re.search(r"Absolute upper-left X:\s+(-?\d+)", out)
            y = re.search(r"Absolute upper-left Y:\s+(-?\d+)", out)
            w = re.search(r"Width:\s+(\d+)", out)
            h = re.search(r"Height:\s+(\d+)", out)
            return {"state": state.group(1), "x": int(x.group(1)), "y": int(y.group(1)),
                    "width": int(w.group(1)), "height": int(h.group(1))}
        if "No such window" in reading.stderr:
            return None
        time.sleep(0.1)
    return None


def viewable(name):
    return [w for w in windows_named(name) if (window_info(w) or {}).get("state") == "IsViewable"]


def screenshot(name):
    os.makedirs(OUT, exist_ok=True)
    path = os.path.join(OUT, name + ".png")
    subprocess.run(["import", "-window", "root", path], check=False, capture_output=True)
    return path


class WebDriver(webdriver_client.Driver):
    """A WebKitWebDriver session whose browser is the program (started through the wrapper)."""

    def __init__(self):
        os.makedirs(OUT, exist_ok=True)
        log_path = os.path.join(OUT, "program-%s-%d.log" % (SCENARIO, len(OUTPUTS)))
        self.log = open(log_path, "w")
        OUTPUTS.append((log_path, lambda: open(log_path, errors="replace").read()))
        super().__init__(app_env(QUORVEL_APP=APP), self.log)
        self.start_session(os.path.join(HERE, "automation_wrapper.sh"), timeout=START_TIMEOUT)
        # A page call may wait for a dialog that a person (here xdotool) answers: more than the
        # default 30 s for an asynchronous script on a busy machine.
        self.request("POST", self.s("/timeouts"), {"script": HANG * 1000})

    def invoke(self, cmd, args=None):
        """The page's bridge call: {"ok": result} or {"err": error text} (the promise rejects with a string)."""
        return self.execute_async(
            "const done = arguments[2];"
            "window.webkit.messageHandlers.ipc.postMessage({cmd: arguments[0], args: arguments[1]})"
            ".then(v => done({ok: v}), e => done(typeof e === 'string' ? {err: e} : {not_a_string: String(e)}));",
            cmd, args if args is not None else {})

    def program_pid(self):
        """The program this driver started."""
        return super().program_pid(APP)

    def close(self):
        try:
            self.end_session(timeout=HANG)
        except Exception:
            pass
        self.stop_server()


class App:
    """The program started directly, its output kept in files (a pipe nobody reads could fill up)."""

    def __init__(self, **env):
        self.out = tempfile.TemporaryFile("w+")
        self.err = tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen([APP], env=app_env(**env), stdout=self.out, stderr=self.err, text=True)
        OUTPUTS.append(("program %d" % self.process.pid, lambda: self.output()))
        PROGRAMS.append(self)

    def output(self):
        self.out.seek(0)
        text = self.out.read()
        return text + self.stderr()

    def wait(self, timeout):
        try:
            return self.process.wait(timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()

    def stderr(self):
        self.err.seek(0)
        return self.err.read()


def start_app(**env):
    return App(**env)


def install_adapter():
    """An OCR adapter folder with the page-image stand-in; the program finds it through the environment."""
    adapter = tempfile.mkdtemp()
    os.makedirs(os.path.join(adapter, "venv_arm64", "bin"))
    os.symlink(shutil.which("python3"), os.path.join(adapter, "venv_arm64", "bin", "python"))
    shutil.copy(os.path.join(HERE, "page_image_adapter.py"), os.path.join(adapter, "ocr_adapter.py"))
    os.environ["QUORVEL_OCR_ADAPTER_DIR"] = adapter
    return adapter


def copy_scan(name):
    scan = os.path.join(tempfile.mkdtemp(), name)
    shutil.copy(os.path.join(FIXTURES, "scans", "passport.png"), scan)
    return scan


def import_scan(driver, name):
    """Imports a copy of the sample scan under `name`; the new document's record."""
    imported = driver.invoke("import_document", {"sourcePath": copy_scan(name)})
    check("ok" in imported, "import failed: %s" % imported)
    return imported["ok"]


LOAD_IMAGE = (
    "const done = arguments[1]; const img = new Image();"
    "img.onload = () => done({width: img.naturalWidth}); img.onerror = () => done({error: true});"
    "img.src = 'vault://localhost/' + encodeURIComponent(arguments[0]);")


def png_width(path):
    with open(path, "rb") as f:
        return int.from_bytes(f.read(24)[16:20], "big")


def wait_serving():
    """The program has opened the vault and created its search window."""
    wait_for("the main window", lambda: viewable("Quorvel Vault"), START_TIMEOUT)
    wait_for("the search window", lambda: windows_named("Search Dropdown"), START_TIMEOUT)


def start_and_quit(what, **env):
    """Starts the program, waits until it serves and ends it with SIGTERM, which must quit it with
    status 0 and take its windows away: a vault made (or opened) and closed again."""
    app = start_app(**env)
    wait_serving()
    app.process.send_signal(signal.SIGTERM)
    check(app.wait(HANG) == 0, "%s did not quit cleanly" % what)
    wait_for("the windows to go", lambda: not windows_named("Quorvel Vault"))


# ---------------------------------------------------------------------------------------------
# Scenarios


def scenario_first_start():
    """A first start creates the vault, shows the page, answers commands and serves page images."""
    check(not os.path.exists(DATA_DIR), "the data folder exists before the first start")
    install_adapter()

    driver = WebDriver()
    try:
        # The page can call while the vault is still opening; the answer waits until start-up is done.
        check(driver.invoke("get_documents") == {"ok": []}, "get_documents sent during start-up")
        check(windows_named("Search Dropdown"), "a command was answered before start-up had finished")
        wait_serving()
        # The built front end, not the placeholder page, renders: its tab bar is there.
        wait_for("the page's tabs", lambda: len(driver.elements('[role="tablist"] [role="tab"]')) >= 3, HANG)
        check(os.path.isfile(os.path.join(DATA_DIR, ".keystore")), "no keystore after the first start")
        check(os.path.isfile(os.path.join(DATA_DIR, "documents.db")), "no database after the first start")
        check(driver.invoke("get_documents") == {"ok": []}, "get_documents on an empty vault")
        check(driver.invoke("get_Documents") == {"err": "Command get_Documents not found"}, "unknown command")
        check(driver.invoke("plugin:window|close") == {"err": "Command plugin:window|close not allowed by ACL"},
              "window close refused")
        check(driver.invoke("plugin:app|name") == {"ok": "Quorvel Vault"}, "application name")
        check(driver.invoke("plugin:app|version") == {"ok": "0.1.0"}, "application version")
        check("err" in driver.invoke("plugin:fs|read_file", {"path": "/etc/hostname"}), "fs scope is empty")

        scan = copy_scan("passport.png")
        imported = driver.invoke("import_document", {"sourcePath": scan})
        check("ok" in imported, "import failed: %s" % imported)
        page = json.loads(imported["ok"]["file_path"])[0]
        with open(page, "rb") as f:
            check(not f.read(8).startswith(b"\x89PNG"), "the stored page image is not sealed")

        check(driver.execute_async(LOAD_IMAGE, page) == {"width": png_width(scan)}, "page image through vault://")
        keystore = os.path.join(DATA_DIR, ".keystore")
        check(driver.execute_async(LOAD_IMAGE, keystore) == {"error": True}, "keystore served through vault://")
        fetched = driver.execute_async(
            "const done = arguments[1];"
            "fetch('vault://localhost/' + encodeURIComponent(arguments[0]))"
            ".then(r => done({status: r.status, type: r.headers.get('content-type')}), e => done({error: String(e)}));",
            page)
        check(fetched == {"status": 200, "type": "image/jpeg"}, "fetch of a page image: %s" % fetched)
        screenshot("main")
    finally:
        driver.close()


def scenario_windows():
    """Document windows, the close button of main, and the tray icon's drop-down."""
    driver = WebDriver()
    try:
        wait_serving()
        check(driver.invoke("open_document_window", {"id": 7}) == {"ok": None}, "open document_7")
        wait_for("the document window", lambda: viewable("Document Viewer"))
        again = driver.invoke("open_document_window", {"id": 7})
        check(again == {"err": "Failed to create window: a window with label `document_7` already exists"},
              "second open of document_7: %s" % again)
        check(len(windows_named("Document Viewer")) == 1, "a second document window appeared")
        check(driver.invoke("open_document_window", {"id": -3}) == {"ok": None}, "open document_-3")
        wait_for("two document windows", lambda: len(viewable("Document Viewer")) == 2)

        # The close button of main hides it; the program lives on and still answers.
        main = viewable("Quorvel Vault")[0]
        run("xdotool", "windowactivate", "--sync", str(main))
        run("xdotool", "key", "alt+F4")
        wait_for("main to hide", lambda: (window_info(main) or {}).get("state") == "IsUnMapped")
        check(driver.invoke("get_documents") == {"ok": []}, "commands after main was hidden")
        check(driver.invoke("open_main_window") == {"ok": None}, "open_main_window")
        wait_for("main to show again", lambda: (window_info(main) or {}).get("state") == "IsViewable")

        check_search_window(main)
    finally:
        driver.close()


def tray_icon_window():
    """The status icon's window embedded in the tint2 panel (the panel's only 24-ish px child)."""
    panels = run("xdotool", "search", "--class", "tint2").split()
    for panel in panels:
        tree = run("xwininfo", "-id", panel, "-tree")
        for match in re.finditer(r"(0x[0-9a-f]+) .*?(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", tree):
            wid, w, h = int(match.group(1), 16), int(match.group(2)), int(match.group(3))
            if wid != int(panel) and 16 <= w <= 32 and 16 <= h <= 32:
                info = window_info(wid)
                if info and info["state"] == "IsViewable":
                    return wid
    return None


def work_area():
    """The desktop's work area (the screen without the panel's strut): x, y, width, height."""
    out = run("xprop", "-root", "_NET_WORKAREA")
    numbers = [int(n) for n in re.findall(r"\d+", out.split("=", 1)[1])] if "=" in out else []
    return numbers[:4] if len(numbers) >= 4 else None


def expected_drop_down(icon, area):
    """180 px left of the icon and 5 px below it; above it when there is no room below; inside the
    work area."""
    x, y = icon["x"] - 180, icon["y"] + icon["height"] + 5
    bottom = area[1] + area[3]
    if y + 520 > bottom:
        y = icon["y"] - 5 - 520
    x = max(area[0], min(x, area[0] + area[2] - 360))
    y = max(area[1], min(y, bottom - 520))
    return x, y


def settled_tray_icon():
    """The tray icon's geometry and the work area, once the panel has taken its strut: until then the
    panel may still be laying out, and the icon moving under a click."""
    icon = wait_for("the tray icon", tray_icon_window, HANG)
    area = wait_for("the panel's strut in the work area", lambda: (work_area() or [0, 0, 1280, 1024]) !=
                    [0, 0, 1280, 1024] and work_area(), HANG)
    return window_info(icon), area


def check_search_window(main, panel="top"):
    """A left click on the tray icon drops the search window down by it, inside the work area; a
    second click, the loss of the focus and Alt+F4 hide it, and it comes back on the next click."""
    geometry, area = settled_tray_icon()
    tray = windows_named("Search Dropdown")[0]
    check(window_info(tray)["state"] != "IsViewable", "the search window is visible before a click")
    expected = expected_drop_down(geometry, area)
    if panel == "top":
        # Room on both sides of a centred panel: the position is the plain rule, x included.
        check(expected == (geometry["x"] - 180, geometry["y"] + geometry["height"] + 5),
              "the panel leaves no room for the plain placement: icon %s, work area %s" % (geometry, area))
    else:
        # A panel at the bottom right: above the icon, pulled in from the right edge.
        check(expected == (area[0] + area[2] - 360, geometry["y"] - 525),
              "the panel does not force the other placement: icon %s, work area %s" % (geometry, area))
    # A right click does nothing: were it a toggle, the left click after it would hide the window.
    click(geometry, button=3)
    click(geometry)
    wait_for("the search window to show", lambda: window_info(tray)["state"] == "IsViewable")
    wait_for("the search window at %s (icon %s, work area %s)" % (expected, geometry, area),
             lambda: (window_info(tray)["x"], window_info(tray)["y"]) == expected)
    check((window_info(tray)["width"], window_info(tray)["height"]) == (360, 520), "search window size")
    screenshot("tray-" + panel)
    click(geometry)
    wait_for("the search window to hide", lambda: window_info(tray)["state"] != "IsViewable")

    # Shown again, it hides as soon as another window takes the focus.
    click(geometry)
    wait_for("the search window to show", lambda: window_info(tray)["state"] == "IsViewable")
    wait_for("the search window to have the focus", lambda: run("xdotool", "getwindowfocus").strip() == str(tray))
    run("xdotool", "windowactivate", "--sync", str(main))
    wait_for("the search window to hide on focus loss", lambda: window_info(tray)["state"] != "IsViewable")

    # Alt+F4 on the focused search window only hides it; the icon shows it again.
    click(geometry)
    wait_for("the search window to show", lambda: window_info(tray)["state"] == "IsViewable")
    wait_for("the search window to have the focus", lambda: run("xdotool", "getwindowfocus").strip() == str(tray))
    run("xdotool", "key", "alt+F4")
    wait_for("the search window to hide on Alt+F4", lambda: (window_info(tray) or {}).get("state") != "IsViewable")
    check(windows_named("Search Dropdown") == [tray], "Alt+F4 destroyed the search window")
    click(geometry)
    wait_for("the search window to show after Alt+F4", lambda: (window_info(tray) or {}).get("state") == "IsViewable")


def click(geometry, button=1):
    x = geometry["x"] + geometry["width"] // 2
    y = geometry["y"] + geometry["height"] // 2
    run("xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button))


def fake_browser():
    """Makes a recording script the desktop's handler of http and https links; returns its record file."""
    record = os.path.join(tempfile.mkdtemp(), "opened.txt")
    script = os.path.join(os.path.dirname(record), "fake-browser.sh")
    with open(script, "w") as f:
        f.write('#!/bin/sh\necho "$1" >> %s\n' % record)
    os.chmod(script, 0o755)
    apps = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=%s %%u\nNoDisplay=true\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % script)
    os.makedirs(os.environ["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
                "x-scheme-handler/https=fake-browser.desktop\n")
    return record


# Ctrl+L opens the chooser's location entry; the path is typed right after it, as a person who knows
# the keys does: keys that come before the entry is on screen must reach it all the same, and
# without GTK warnings.
TYPED = ["ctrl+l", "ctrl+a", "TYPE", "Return"]


def send_to_open_dialog(keys, path, answered):
    """Sends `keys` ("TYPE" types `path`) to the open dialog until `answered()` holds. Should the keys
    go nowhere (the window manager not having given the chooser the focus yet), they are sent again
    while the dialog is open and unanswered."""
    dialog = wait_for("the open dialog", lambda: viewable("Open File"), HANG)
    for _ in range(3):
        run("xdotool", "windowactivate", "--sync", str(dialog[0]))
        for key in keys:
            if key == "TYPE":
                run("xdotool", "type", "--delay", "20", path)
            else:
                run("xdotool", "key", key)
        if eventually(answered, 60):
            return
        dialog = viewable("Open File")
        if not dialog:
            return


def answer_open_dialog(driver, options, keys, path):
    """Opens the page's open dialog and answers it with `keys` ("TYPE" types `path`); returns the
    page's answer once the dialog has closed."""
    answer = {}

    def ask():
        try:
            answer.update(driver.invoke("plugin:dialog|open", {"options": options}))
        except AssertionError as error:
            answer["driver_error"] = str(error)

    thread = threading.Thread(target=ask)
    thread.start()
    send_to_open_dialog(keys, path, lambda: not thread.is_alive())
    thread.join(HANG)
    if "ok" not in answer:
        screenshot("open-dialog-unanswered")
    wait_for("the open dialog to close", lambda: not viewable("Open File"))
    return answer


def scenario_dialogs():
    """The page's alert and confirm become native dialogs; the open dialog answers paths; links that
    belong to the system's browser go there; the opener keeps to its URL scope."""
    record = fake_browser()
    driver = WebDriver()
    try:
        wait_serving()

        # A link with target _blank goes to the desktop's browser; a plain click on a link does not
        # (and the window keeps the app's page).
        driver.execute_async(
            "document.body.insertAdjacentHTML('beforeend', '<p style=\"position:fixed;top:0;left:0;z-index:99\">"
            "<a id=\"plain\" href=\"https://example.com/plain\">plain</a> "
            "<a id=\"blank\" target=\"_blank\" href=\"https://example.com/blank\">blank</a></p>');"
            "arguments[0](true);")
        for link in ("plain", "blank"):
            element = driver.request("POST", driver.s("/element"), {"using": "css selector", "value": "#" + link})
            driver.request("POST", driver.s("/element/%s/click" % list(element.values())[0]), {})
        wait_for("the link to open", lambda: os.path.exists(record))
        with open(record) as f:
            check(f.read() == "https://example.com/blank\n", "links handed to the browser")
        check(driver.current_url().startswith("quorvel://localhost/"), "the window left the app's page")
        main = viewable("Quorvel Vault")[0]

        def dialogs():
            return [w for w in viewable("Quorvel Vault") if w != main]

        # alert returns at once; its dialog stays until it is answered.
        check(driver.execute_async("window.alert('Import failed: x'); arguments[0]('returned');") == "returned",
              "alert waited for its dialog")
        dialog = wait_for("the message dialog", dialogs)[0]
        screenshot("alert")
        run("xdotool", "windowactivate", "--sync", str(dialog))
        run("xdotool", "key", "Return")
        wait_for("the message dialog to close", lambda: not dialogs())

        # confirm answers a promise: OK (its mnemonic) gives true, Escape gives false.
        ask = ("const done = arguments[0]; Promise.resolve(window.confirm('Delete this document?'))"
               ".then(v => done({answer: v}), e => done({error: String(e)}));")
        for key, expected in (("alt+o", True), ("Escape", False)):
            answer = {}

            def ask_page():
                answer.update(driver.execute_async(ask, timeout=HANG))

            thread = threading.Thread(target=ask_page)
            thread.start()
            dialog = wait_for("the confirmation dialog", dialogs)[0]
            run("xdotool", "windowactivate", "--sync", str(dialog))
            run("xdotool", "key", key)
            thread.join(HANG)
            check(answer == {"answer": expected}, "confirm answered with %s: %s" % (key, answer))
            wait_for("the confirmation dialog to close", lambda: not dialogs())

        # The open dialog answers the chosen path, a list of paths when several may be chosen, or null.
        folder = tempfile.mkdtemp()
        scan = os.path.join(folder, "scan.png")
        with open(scan, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
        filters = [{"name": "Scans", "extensions": ["png", "jpg", "pdf"]}]
        for multiple, keys, expected in ((False, TYPED, scan), (True, TYPED, [scan]), (False, ["Escape"], None)):
            answer = answer_open_dialog(driver, {"multiple": multiple, "directory": False, "filters": filters},
                                        keys, scan)
            check(answer == {"ok": expected}, "open dialog (multiple=%s, %s): %s" % (multiple, keys, answer))

        refused = driver.invoke("plugin:opener|open_url", {"url": "file:///etc/hostname"})
        check(refused == {"err": "Not allowed to open url file:///etc/hostname"}, "opener scope: %s" % refused)
    finally:
        driver.close()


def scenario_modal_confirmation():
    """The restore's overwrite warning, asked from the Vault tab, is modal to the main window: the
    window manager is told so, and a click on the main window behind it does nothing until it is
    answered."""
    driver = WebDriver()
    try:
        wait_serving()
        main = viewable("Quorvel Vault")[0]
        wait_for("the page's tabs", lambda: len(driver.elements('[role="tab"]')) == 5, HANG)
        page = ("const done = arguments[arguments.length - 1];"
                "const tab = (name) => [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent === name);")

        def chosen_tab():
            return driver.execute_async(page + "done(document.querySelector('[role=tab][aria-selected=true]').textContent);")

        driver.execute_async(page + "tab('Vault').click(); done(true);")
        wait_for("the Vault tab", lambda: chosen_tab() == "Vault")
        # Where the Documents tab is on the screen: the page fills the window.
        where = driver.execute_async(page + "const r = tab('Documents').getBoundingClientRect();"
                                     "done({x: r.x, y: r.y, width: r.width, height: r.height});")
        corner = window_info(main)
        documents_tab = {"x": corner["x"] + int(where["x"]), "y": corner["y"] + int(where["y"]),
                         "width": int(where["width"]), "height": int(where["height"])}

        driver.execute_async(
            "const done = arguments[0]; const field = document.getElementById('migration-password');"
            "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'a password');"
            "field.dispatchEvent(new Event('input', {bubbles: true}));"
            "setTimeout(() => { [...document.querySelectorAll('button')]"
            ".find((b) => b.textContent === 'Import Data Overwrite').click(); done(true); }, 0);")
        dialog = wait_for("the overwrite warning", lambda: [w for w in viewable("Quorvel Vault") if w != main])[0]
        screenshot("modal-confirmation")
        transient = run("xprop", "-id", str(dialog), "WM_TRANSIENT_FOR")
        check(re.search(r"window id # 0x0*%x\b" % main, transient), "not transient for the main window: %s" % transient)
        state = run("xprop", "-id", str(dialog), "_NET_WM_STATE")
        check("_NET_WM_STATE_MODAL" in state, "the dialog is not modal: %s" % state)

        # A click on the main window's Documents tab while the warning is open goes nowhere.
        click(documents_tab)
        time.sleep(1)  # a click that got through would have been handled by now
        run("xdotool", "windowactivate", "--sync", str(dialog))
        run("xdotool", "key", "Escape")
        wait_for("the warning to close", lambda: [w for w in viewable("Quorvel Vault") if w != main] == [])
        check(chosen_tab() == "Vault", "the main window took a click while the warning was open")
        # Once the warning is answered, the same click works.
        click(documents_tab)
        wait_for("the Documents tab", lambda: chosen_tab() == "Documents")
    finally:
        driver.close()


def scenario_dialog_import():
    """Two imports through the open dialog, the path typed and Return pressed, as a user does them.
    (Run in a loop on the optimised build by loop.sh: it once ended the program now and then.)"""
    install_adapter()
    driver = WebDriver()
    try:
        wait_serving()
        filters = [{"name": "Scans", "extensions": ["png", "jpg", "jpeg", "pdf"]}]
        for n in range(2):
            scan = copy_scan("scan-%d.png" % n)
            chosen = answer_open_dialog(driver, {"multiple": False, "directory": False, "filters": filters},
                                        TYPED, scan)
            check(chosen == {"ok": scan}, "open dialog: %s" % chosen)
            imported = driver.invoke("import_document", {"sourcePath": scan})
            check("ok" in imported, "import failed: %s" % imported)
        listed = driver.invoke("get_documents")
        check(len(listed.get("ok", [])) == 2, "documents after two imports: %s" % listed)
        check(driver.program_pid() is not None, "the program ended")
    finally:
        driver.close()


def scenario_quit_during_import():
    """SIGTERM while an import waits for an adapter that ignores SIGTERM: the program ends and the
    adapter with it (how soon is bench_gui's quit_during_import), and the next start finds the vault
    whole, without the cut-short import."""
    adapter = install_adapter()
    driver = WebDriver()
    try:
        wait_serving()
        import_scan(driver, "kept.png")
        program = driver.program_pid()
        check(program is not None, "the program's process was not found")
        driver.execute_async(
            "window.webkit.messageHandlers.ipc.postMessage({cmd: 'import_document', args: {sourcePath: arguments[0]}})"
            ".catch(() => {}); arguments[1](true);", copy_scan("hang.png"))
        marker = os.path.join(adapter, "hung.pid")
        wait_for("the adapter to start", lambda: os.path.exists(marker), HANG)
        with open(marker) as f:
            hung = int(f.read())
        os.kill(program, signal.SIGTERM)
        wait_for("the program to end", lambda: process_gone(program), HANG)
        check(process_gone(hung), "the adapter outlived the program")
    finally:
        driver.close()
    wait_for("the windows to go", lambda: not windows_named("Quorvel Vault"))

    driver = WebDriver()
    try:
        wait_serving()
        listed = driver.invoke("get_documents")
        check([d["filename"] for d in listed.get("ok", [])] == ["kept.png"], "documents after the restart: %s" % listed)
        page = json.loads(listed["ok"][0]["file_path"])[0]
        check(driver.execute_async(LOAD_IMAGE, page) == {"width": png_width(copy_scan("x.png"))},
              "the kept document's page image")
        folders = os.listdir(os.path.join(DATA_DIR, "documents"))
        check(folders == [os.path.basename(os.path.dirname(page))], "document folders: %s" % folders)
    finally:
        driver.close()


# While an import holds the database, the page asks for its documents (not awaited, as a list
# refresh), then for the application's name (a service call) and a page image, both answered by the
# main loop. Answers those two and whether the list had been answered by then.
CALLS_WHILE_HELD = """
const [image, done] = arguments;
const ipc = window.webkit.messageHandlers.ipc;
let listed = false;
ipc.postMessage({cmd: 'get_documents', args: {}}).then(() => { listed = true; });
(async () => {
  const name = await ipc.postMessage({cmd: 'plugin:app|name', args: {}});
  const r = await fetch('vault://localhost/' + encodeURIComponent(image), {cache: 'no-store'});
  const size = (await r.arrayBuffer()).byteLength;
  done({name: name, status: r.status, size: size, listed: listed});
})().catch(e => done({error: String(e)}));
"""

# Starts an import from the page without waiting for it; IMPORT_RESULT later gives its answer.
START_IMPORT = """
window.__import = window.webkit.messageHandlers.ipc.postMessage({cmd: 'import_document', args: {sourcePath: arguments[0]}})
  .then(v => ({ok: v}), e => ({err: String(e)}));
arguments[1](true);
"""
IMPORT_RESULT = "window.__import.then(arguments[0]);"


def scenario_calls_during_import():
    """While a 1,500-block import holds the database (held there by a test hook, as the commit of
    many rows holds it), the page's service calls and page images are answered: no call the main
    loop answers waits behind one that waits for the database. Let go, the import ends whole."""
    install_adapter()
    marker = os.path.join(tempfile.mkdtemp(), "holding")
    os.environ.update(QUORVEL_PAUSE_AT="import.holding_database", QUORVEL_PAUSE_MARKER=marker)
    driver = WebDriver()
    try:
        wait_serving()
        # The first import is let go as soon as it holds the database: its page is the image asked for.
        driver.execute_async(START_IMPORT, copy_scan("kept.png"))
        wait_for("the first import to hold the database", lambda: os.path.exists(marker), HANG)
        os.remove(marker)
        kept = driver.execute_async(IMPORT_RESULT, timeout=HANG)
        check("ok" in kept, "import failed: %s" % kept)
        image = json.loads(kept["ok"]["file_path"])[0]

        driver.execute_async(START_IMPORT, copy_scan("blocks-1500-statement.png"))
        wait_for("the large import to hold the database", lambda: os.path.exists(marker), HANG)
        held = driver.execute_async(CALLS_WHILE_HELD, image, timeout=HANG)
        print("while the import held the database:", held)
        check(held.get("name") == "Quorvel Vault", "the service call while the database was held: %s" % held)
        check(held.get("status") == 200 and held.get("size", 0) > 0,
              "the page image while the database was held: %s" % held)
        check(held.get("listed") is False, "the document list did not wait for the held database: %s" % held)
        os.remove(marker)
        imported = driver.execute_async(IMPORT_RESULT, timeout=HANG)
        check("ok" in imported, "the large import failed: %s" % imported)
        listed = driver.invoke("get_documents")
        check(len(listed.get("ok", [])) == 2, "documents after the import: %s" % listed)
        counts = sorted(len(driver.invoke("get_document_blocks", {"docId": d["id"]}).get("ok", []))
                        for d in listed["ok"])
        check(counts == [1, 1500], "blocks of the two documents: %s" % counts)
    finally:
        driver.close()


# Page calls without pause, many at a time, whose answers take every shape: lists of records, nested
# objects with large texts, plain texts, nothing, and errors. Each round also opens a document window
# and a message dialog (closed and answered by the test meanwhile). Returns what came back wrong.
PAGE_CALL_STRESS = """
const [docId, big, rounds, done] = arguments;
const ipc = window.webkit.messageHandlers.ipc;
const call = (cmd, args) => ipc.postMessage({cmd: cmd, args: args || {}});
const wrong = []; let calls = 0;
const expect = (what, promise, test) => promise.then(
  v => { calls += 1; if (!test(v, undefined)) wrong.push(what + ' answered ' + JSON.stringify(v).slice(0, 200)); },
  e => { calls += 1; if (!test(undefined, e)) wrong.push(what + ' failed ' + String(e).slice(0, 200)); });
const list = v => Array.isArray(v);
(async () => {
  for (let round = 0; round < rounds; round += 1) {
    const batch = [];
    for (let k = 0; k < 8; k += 1) {
      batch.push(expect('get_documents', call('get_documents'), v => list(v) && v.length === 2 && typeof v[0].filename === 'string'));
      batch.push(expect('get_document_blocks', call('get_document_blocks', {docId: docId}),
        v => list(v) && v.length === 1 && v[0].text === big));
      batch.push(expect('search', call('search_document_blocks', {query: 'PASSPORT'}), v => list(v)));
      batch.push(expect('name', call('plugin:app|name'), v => v === 'Quorvel Vault'));
      batch.push(expect('unknown', call('no_such_command_' + k), (v, e) => e === 'Command no_such_command_' + k + ' not found'));
      batch.push(expect('bad argument', call('get_document_blocks', {docId: 'not a number'}), (v, e) => typeof e === 'string' && e.length > 0));
      batch.push(expect('timeline', call('get_timeline_records', {category: 'notes'}), (v, e) => list(v) || typeof e === 'string'));
    }
    batch.push(expect('window', call('open_document_window', {id: 1000 + round}), v => v === null));
    batch.push(expect('dialog', call('plugin:dialog|message', {message: 'round ' + round}), (v, e) => v !== undefined || typeof e === 'string'));
    await Promise.all(batch);
  }
  done({calls: calls, wrong: wrong.slice(0, 20), wrongCount: wrong.length});
})().catch(e => done({error: String(e)}));
"""


def scenario_page_call_stress():
    """Thousands of page calls with answers of every shape, while document windows open and close and
    message dialogs come and are answered: every answer arrives whole and the engine never crashes."""
    install_adapter()
    driver = WebDriver()
    stop = threading.Event()
    try:
        wait_serving()
        main = viewable("Quorvel Vault")[0]
        import_scan(driver, "first.png")
        doc = import_scan(driver, "second.png")["id"]
        block = driver.invoke("get_document_blocks", {"docId": doc})["ok"][0]
        # A large text with what JSON escapes and what UTF-8 spells in several bytes.
        big = ("line \"quoted\" \\ tab\t \u00fc\u20ac\U0001f600 end\n" * 6000)[:200000]
        updated = driver.invoke("update_document_block", {"id": block["id"], "text": big, "tag": None})
        check("ok" in updated, "the block update failed: %s" % updated)

        def close_windows_and_answer_dialogs():
            while not stop.is_set():
                for window in [w for w in viewable("Quorvel Vault") if w != main]:
                    run("xdotool", "windowactivate", "--sync", str(window), "key", "Return")
                for window in viewable("Document Viewer"):
                    run("xdotool", "windowactivate", "--sync", str(window), "key", "alt+F4")
                time.sleep(0.05)

        helper = threading.Thread(target=close_windows_and_answer_dialogs)
        helper.start()
        # Minutes in a sanitizer build on a busy machine: the script may take far more than the
        # session's usual limit.
        driver.request("POST", driver.s("/timeouts"), {"script": 1500000})
        started = time.monotonic()
        result = driver.execute_async(PAGE_CALL_STRESS, doc, big, 60, timeout=1600)
        print("page call stress took %.0f s" % (time.monotonic() - started))
        print("page call stress:", {k: v for k, v in result.items() if k != "wrong"})
        check("error" not in result, "the stress script failed: %s" % result)
        check(result["wrongCount"] == 0, "wrong answers: %s" % result["wrong"])
        check(result["calls"] >= 3000, "only %s calls were answered" % result["calls"])
        check(driver.invoke("plugin:app|name") == {"ok": "Quorvel Vault"}, "the program no longer answers")
    finally:
        stop.set()
        driver.close()


def scenario_page_requests():
    """Page images put out of reach (a FIFO, a link to /dev/zero, a sparse file of 4 TiB) fail at once
    while the program goes on; and a quit ends the program in time even while a worker serving a page
    image never finishes."""
    install_adapter()
    driver = WebDriver()
    try:
        wait_serving()
        page = json.loads(import_scan(driver, "kept.png")["file_path"])[0]
        sealed = page + ".sealed"
        os.rename(page, sealed)
        def sparse():
            with open(page, "wb"):
                pass
            os.truncate(page, 4 << 40)

        for name, make in (("a FIFO", lambda: os.mkfifo(page)),
                           ("a link to /dev/zero", lambda: os.symlink("/dev/zero", page)),
                           ("a sparse file of 4 TiB", sparse)):
            make()
            check(driver.execute_async(LOAD_IMAGE, page, timeout=120) == {"error": True}, "%s was served" % name)
            os.remove(page)
        os.rename(sealed, page)
        check(driver.execute_async(LOAD_IMAGE, page) == {"width": png_width(copy_scan("x.png"))},
              "the page image after the others")
    finally:
        driver.close()
    wait_for("the windows to go", lambda: not windows_named("Quorvel Vault"))

    # A worker held for good while it serves a page image: the quit does not wait for it.
    marker = os.path.join(tempfile.mkdtemp(), "serving")
    os.environ.update(QUORVEL_PAUSE_AT="vault_request.serving", QUORVEL_PAUSE_MARKER=marker)
    try:
        driver = WebDriver()
    finally:
        del os.environ["QUORVEL_PAUSE_AT"], os.environ["QUORVEL_PAUSE_MARKER"]
    try:
        wait_serving()
        program = driver.program_pid()
        driver.execute_async("new Image().src = 'vault://localhost/' + encodeURIComponent(arguments[0]);"
                             "arguments[1](true);", page)
        wait_for("a worker to serve the page image", lambda: os.path.exists(marker), HANG)
        # The worker never lets go: a program that waited for it would never end.
        os.kill(program, signal.SIGTERM)
        wait_for("the program to end", lambda: process_gone(program), HANG)
    finally:
        driver.close()


def scenario_quit_during_start():
    """SIGTERM and `--quit` while the start-up opens the vault (held there by a test hook, as a slow
    key derivation or a keyring prompt would hold it) end the program with status 0 although the
    start-up never finishes, and no window of it shows; a second SIGTERM ends a program whose quit
    is held up. (How soon the quit ends the program is bench_gui's quit_during_start.)"""
    for how in ("sigterm", "--quit"):
        marker = os.path.join(tempfile.mkdtemp(), "paused")
        app = start_app(QUORVEL_PAUSE_AT="startup.opening_vault", QUORVEL_PAUSE_MARKER=marker)
        try:
            wait_for("the start-up to open the vault", lambda: os.path.exists(marker), START_TIMEOUT)
            if how == "sigterm":
                app.process.send_signal(signal.SIGTERM)
            else:
                subprocess.run([APP, "--quit"], env=app_env(), capture_output=True, text=True, timeout=HANG)
            status = app.wait(HANG)
            check(status == 0, "%s during start-up ended the program with status %s: %s" % (how, status, app.stderr()))
            check(not viewable("Quorvel Vault"), "a window showed after %s during start-up" % how)
        finally:
            if app.process.poll() is None:
                app.process.kill()

    # Serving, the first SIGTERM's quit is held up on the main thread (a test hook); a second SIGTERM
    # ends the process at once.
    marker = os.path.join(tempfile.mkdtemp(), "paused")
    app = start_app(QUORVEL_PAUSE_AT="quit.main_thread", QUORVEL_PAUSE_MARKER=marker)
    try:
        wait_serving()
        app.process.send_signal(signal.SIGTERM)
        wait_for("the quit to be held up", lambda: os.path.exists(marker), HANG)
        app.process.send_signal(signal.SIGTERM)
        status = app.wait(HANG)
        check(status == -signal.SIGTERM, "a second SIGTERM ended the program with status %s" % status)
    finally:
        if app.process.poll() is None:
            app.process.kill()
    wait_for("the windows to go", lambda: not windows_named("Quorvel Vault"))


def scenario_tray_bottom():
    """With the panel at the bottom right, the search window opens above the icon, inside the screen."""
    app = start_app()
    try:
        wait_serving()
        check_search_window(viewable("Quorvel Vault")[0], panel="bottom")
    finally:
        app.process.send_signal(signal.SIGTERM)
        app.wait(HANG)


def scenario_startup_failures():
    """Each failure to open the database ends the start with its message on stderr and status 101,
    before the search window exists and without showing a window."""
    start_and_quit("the first start")
    database = os.path.join(DATA_DIR, "documents.db")
    legacy = os.path.join(os.path.dirname(DATA_DIR), "com.dembrasol.document_manager")

    def damaged_database():
        # The first start's real database with its first 4096 bytes overwritten: it no longer opens
        # under the vault's key.
        with open(database, "r+b") as f:
            f.write(os.urandom(4096))

    def garbage_database():
        with open(database, "wb") as f:
            f.write(os.urandom(8192))

    def legacy_store(page_into_place):
        # An older plain store with one page file, and no vault database yet: start-up converts it.
        if os.path.exists(database):
            os.remove(database)
        shutil.rmtree(legacy, ignore_errors=True)
        os.makedirs(os.path.join(legacy, "documents"))
        import sqlite3
        sqlite3.connect(os.path.join(legacy, "documents.db")).close()
        page_into_place(os.path.join(legacy, "documents", "page.png"),
                        os.path.join(DATA_DIR, "documents", "page.png"))

    def unreadable_page(source, target):
        os.symlink("/proc/self/mem", source)  # a regular file whose first byte cannot be read

    def page_blocked(source, target):
        shutil.copy(os.path.join(FIXTURES, "scans", "passport.png"), source)
        os.makedirs(os.path.join(target, "in-the-way"))

    # The damaged database comes first, while the first start's database is still there to damage.
    cases = [
        ("damaged database", damaged_database, "Failed to initialize database: "),
        ("garbage database", garbage_database, "Failed to initialize database: "),
        ("unreadable page", lambda: legacy_store(unreadable_page), "Failed to read raw asset for encryption: "),
        # A folder in documents/ belongs to a stored document: without its database the start
        # converts nothing and creates nothing.
        ("documents without their database", lambda: legacy_store(page_blocked), "The vault database "),
    ]
    for name, prepare, prefix in cases:
        prepare()
        err = expect_failed_start(prefix, "%s: " % name)
        check(any(line.startswith(prefix) for line in err.splitlines()), "%s: stderr %r" % (name, err))
        wait_for("the windows to go", lambda: not windows_named("Quorvel Vault"))


def scenario_second_start_without_bus():
    """With no session bus to hand a second start over to the running program, the second program
    on the same data folder ends with status 101 and a message, shows nothing and leaves the
    running one serving."""
    first = start_app()
    try:
        wait_serving()
        running = set(windows_named("Quorvel Vault")) | set(windows_named("Search Dropdown"))
        second = start_app(DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(tempfile.mkdtemp(), "no-bus"))
        shown = []

        def ended():
            shown.extend(w for w in viewable("Quorvel Vault") if w not in running)
            return second.process.poll() is not None

        try:
            wait_for("the second start to end", ended, START_TIMEOUT)
        finally:
            if second.process.poll() is None:
                second.process.kill()
        err = second.stderr()
        check(second.process.returncode == 101, "second start: exit status %s, stderr %r" % (second.process.returncode, err))
        check("already running with the data folder " + DATA_DIR in err, "second start: stderr %r" % err)
        check(not shown, "a window of the second program showed")
        check(first.process.poll() is None, "the running program ended")
        check(viewable("Quorvel Vault") and windows_named("Search Dropdown"), "the running program's windows went")
    finally:
        first.process.send_signal(signal.SIGTERM)
        check(first.wait(HANG) == 0, "the running program did not quit cleanly")


def scenario_quit():
    """A second launch shows the running program's main window; Ctrl+Q, `--quit` and SIGTERM quit
    with status 0; `--quit` with no program running does nothing."""
    nothing = subprocess.run([APP, "--quit"], env=app_env(), capture_output=True, text=True, timeout=HANG)
    check(nothing.returncode == 0, "--quit with nothing running: %s %s" % (nothing.returncode, nothing.stderr))
    check(not windows_named("Quorvel Vault"), "--quit with nothing running opened a window")
    for how in ("ctrl+q", "--quit", "sigterm"):
        app = start_app()
        try:
            wait_serving()
            if how == "ctrl+q":
                # With main closed (hidden), a second launch hands over to the running program,
                # which shows main again; then Ctrl+Q in main quits.
                main = viewable("Quorvel Vault")[0]
                run("xdotool", "windowactivate", "--sync", str(main))
                run("xdotool", "key", "alt+F4")
                wait_for("main to hide", lambda: (window_info(main) or {}).get("state") == "IsUnMapped")
                second = start_app()
                check(second.wait(HANG) == 0, "the second launch did not hand over: %s" % second.stderr())
                wait_for("main to show again", lambda: (window_info(main) or {}).get("state") == "IsViewable")
                check(app.process.poll() is None, "the first program ended")
                run("xdotool", "windowactivate", "--sync", str(main))
                run("xdotool", "key", "ctrl+q")
            elif how == "--quit":
                asked = subprocess.run([APP, "--quit"], env=app_env(), capture_output=True, text=True, timeout=HANG)
                check(asked.returncode == 0, "--quit: %s %s" % (asked.returncode, asked.stderr))
            else:
                app.process.send_signal(signal.SIGTERM)
            status = app.wait(HANG)
            check(status == 0, "%s ended the program with status %s: %s" % (how, status, app.stderr()))
        finally:
            if app.process.poll() is None:
                app.process.kill()
        wait_for("the windows to go", lambda: not windows_named("Quorvel Vault"))


def desktop_entry_exec(path, group):
    """The Exec line of `group` in a desktop entry file."""
    current = None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                current = line.strip("[]")
            elif current == group and line.startswith("Exec="):
                return line[len("Exec="):].split()
    raise AssertionError("%s has no Exec line in [%s]" % (path, group))


def colour_count(path, colour, box):
    """How many pixels inside `box` (x, y, width, height) of a screenshot have exactly `colour`."""
    x, y, w, h = box
    ppm = subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                          "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    target = bytes(colour)
    return sum(1 for i in range(0, len(ppm) - 2, 3) if ppm[i:i + 3] == target)


def click_until(what, points, done, settle=5):
    """Clicks each point in turn until `done()` holds (checked for `settle` s after each click)."""
    for x, y in points:
        run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
        if eventually(done, settle):
            return
    screenshot("click-until-failed")
    raise AssertionError("no click opened %s" % what)


# A page colour no part of the program's own look has: a pixel of it on the screen is the page.
PAGE_TINT = (255, 221, 51)


def scenario_installed_package():
    """The program as the package installs it (run with the package's files in place under /usr):
    its menu entry and icons are where the desktop looks for them, an import through the open dialog
    runs the package's own adapter, the search window shows the stored page, and the menu entry's
    Quit action ends it."""
    entry = "/usr/share/applications/app.quorvel.vault.desktop"
    check(desktop_entry_exec(entry, "Desktop Entry") == ["quorvel_vault"], "the menu entry's command")
    quit_command = desktop_entry_exec(entry, "Desktop Action Quit")
    for icon in ("32x32/apps/app.quorvel.vault.png", "128x128/apps/app.quorvel.vault.png",
                 "256x256/apps/app.quorvel.vault.png", "scalable/apps/app.quorvel.vault.svg"):
        check(os.path.isfile("/usr/share/icons/hicolor/" + icon), "icon %s is not installed" % icon)
    check(shutil.which("quorvel_vault") == "/usr/bin/quorvel_vault", "the program is not on the path")
    os.environ.pop("QUORVEL_OCR_ADAPTER_DIR", None)  # the adapter the program was built to find

    # A scan on a tinted page: the tint is how the screen shows that the stored page was served.
    scan = os.path.join(tempfile.mkdtemp(), "tinted-passport.png")
    subprocess.run(["convert", os.path.join(FIXTURES, "scans", "passport.png"), "-fill",
                    "rgb(%d,%d,%d)" % PAGE_TINT, "-opaque", "white", scan], check=True)

    app = start_app()
    try:
        wait_serving()
        main = viewable("Quorvel Vault")[0]
        run("xdotool", "windowactivate", "--sync", str(main))
        geometry = window_info(main)
        # The import zone spans the page's width below the tabs: a click there opens the dialog; a
        # click that misses it lands on the empty page and does nothing.
        centre = geometry["x"] + geometry["width"] // 2
        click_until("the open dialog", [(centre, geometry["y"] + dy) for dy in range(200, 460, 30)],
                    lambda: viewable("Open File"))
        send_to_open_dialog(TYPED, scan, lambda: not viewable("Open File"))
        wait_for("the open dialog to close", lambda: not viewable("Open File"))

        # The import is done when its document folder holds only sealed pages: the plain copy of
        # the scan is gone and no stored file is a readable image any more.
        documents = os.path.join(DATA_DIR, "documents")

        def sealed_pages():
            folders = [os.path.join(documents, d) for d in os.listdir(documents)] if os.path.isdir(documents) else []
            files = [os.path.join(f, n) for f in folders if os.path.isdir(f) for n in os.listdir(f)]
            if not files or any(os.path.basename(f) == "tinted-passport.png" for f in files):
                return None
            for path in files:
                with open(path, "rb") as f:
                    if f.read(8) == b"\x89PNG\r\n\x1a\n":
                        return None
            return files

        wait_for("the import to store its sealed pages", sealed_pages, 600)

        # The search window finds the recognised text and shows the block cut from the stored page.
        geometry, _ = settled_tray_icon()
        tray = windows_named("Search Dropdown")[0]
        icon_centre = (geometry["x"] + geometry["width"] // 2, geometry["y"] + geometry["height"] // 2)

        def page_on_screen():
            info = window_info(tray)
            if (info or {}).get("state") != "IsViewable":
                return "hidden"
            shot = screenshot("installed-search")
            return colour_count(shot, PAGE_TINT, (info["x"], info["y"], info["width"], info["height"])) > 50

        # The main window, given the focus back as the open dialog went, can take it from the search
        # window just shown (which then hides): the search window is shown and the search typed again.
        for _ in range(5):
            click_until("the search window", [icon_centre] * 5,
                        lambda: (window_info(tray) or {}).get("state") == "IsViewable", settle=30)
            if not eventually(lambda: run("xdotool", "getwindowfocus").strip() == str(tray), 30):
                continue
            run("xdotool", "key", "ctrl+a")
            run("xdotool", "type", "--delay", "50", "MORGAN")
            if wait_for("the stored page in the search window", page_on_screen, 120, interval=1) is True:
                break
        else:
            raise AssertionError("the search window kept losing the focus before it showed the page")

        asked = subprocess.run(quit_command, env=app_env(), capture_output=True, text=True, timeout=120)
        check(asked.returncode == 0, "the menu entry's Quit: %s %s" % (asked.returncode, asked.stderr))
        status = app.wait(120)
        check(status == 0, "Quit ended the program with status %s: %s" % (status, app.stderr()))
    finally:
        if app.process.poll() is None:
            app.process.kill()


def scenario_foreign_keystore():
    """A keystore made on another machine (another device seed) ends the start with status 101."""
    # The other machine: a vault in another data folder, then its device seed forgotten, so this
    # machine's vault gets a seed of its own.
    other_data = tempfile.mkdtemp()
    start_and_quit("the other machine's start", XDG_DATA_HOME=other_data)
    keystore = os.path.join(other_data, "app.quorvel.vault", ".keystore")
    check(os.path.isfile(keystore), "the other machine made no keystore")
    run("secret-tool", "clear", "service", "app.quorvel.vault", "account", "hardware_seed")

    # This machine: its own vault first, then the other machine's keystore in its place.
    start_and_quit("the first start")
    shutil.copy(keystore, os.path.join(DATA_DIR, ".keystore"))
    with open(keystore, "rb") as f:
        foreign = f.read()

    expect_failed_start("Failed to unwrap DEK! Ensure you are on the original machine.")
    with open(os.path.join(DATA_DIR, ".keystore"), "rb") as f:
        check(f.read() == foreign, "the keystore was changed")


def expect_failed_start(message, case=""):
    """A start that fails prints `message` on stderr and ends with status 101, and no window of the
    program shows meanwhile (the pages may load while the vault opens, but nothing is shown).
    Answers the program's stderr; `case` leads every failure message."""
    app = start_app()
    shown = []

    def ended():
        shown.extend(viewable("Quorvel Vault"))
        return app.process.poll() is not None

    try:
        wait_for("the failing start to end", ended, START_TIMEOUT)
    finally:
        if app.process.poll() is None:
            app.process.kill()
    err = app.stderr()
    check(app.process.returncode == 101, "%sexit status %s, stderr %r" % (case, app.process.returncode, err))
    check(message in err, "%sstderr: %r" % (case, err))
    check(not shown, "%sa window showed during the failing start" % case)
    check(not windows_named("Search Dropdown"), "%sthe search window was created" % case)
    return err


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in SCENARIOS:
        sys.exit("usage: e2e.py {%s}" % ",".join(SCENARIOS))
    SCENARIO = sys.argv[1]
    try:
        SCENARIOS[SCENARIO]()
    except BaseException:
        # What the program last said tells a fault in the program from a fault in the scenario.
        for program in PROGRAMS:
            print("program %d, its last output:" % program.process.pid, file=sys.stderr)
            print("\n".join(program.output().splitlines()[-40:]), file=sys.stderr)
        raise
    finally:
        bad = [(name, line) for name, read in OUTPUTS for line in BAD_OUTPUT.findall(read())]
        for name, line in bad:
            print("%s: %s" % (name, line), file=sys.stderr)
    check(not bad, "the program's output has %d bad lines (above)" % len(bad))
    print("passed:", sys.argv[1])
