#!/usr/bin/env python3
"""End-to-end tests of the desktop program, each run inside desktop_session.sh.

    e2e.py <scenario>

Pages are driven through WebKitWebDriver (the program allows automation only in test builds and only
when QUORVEL_TEST_AUTOMATION=1); windows and the tray icon through xdotool and xwininfo. Screenshots
go to $QUORVEL_E2E_OUT. Every wait polls with a deadline; nothing sleeps for a fixed time.
"""
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

APP = os.environ["QUORVEL_APP"]
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.environ.get("QUORVEL_E2E_OUT", "/tmp")
FIXTURES = os.environ.get("QUORVEL_FIXTURES", "")
DATA_DIR = os.path.join(os.environ["XDG_DATA_HOME"], "app.quorvel.vault")
SCENARIO = "e2e"
START_TIMEOUT = 120  # an Argon2id derivation in a sanitizer build on a busy machine


def app_env(**extra):
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")  # GTK and fontconfig keep caches until exit
    env.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")  # no GPU under Xvfb
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
    env.update(extra)
    return env


def wait_for(what, predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def eventually(predicate, timeout):
    """Whether `predicate` comes true within `timeout` seconds."""
    try:
        wait_for("a condition", predicate, timeout)
        return True
    except AssertionError:
        return False


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def run(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout


def windows_named(name):
    """Ids of the top-level X windows whose title is exactly `name`."""
    out = run("xdotool", "search", "--name", "^%s$" % re.escape(name))
    return [int(w) for w in out.split()]


def window_info(window):
    """Map state and absolute top-left corner of an X window."""
    out = run("xwininfo", "-id", str(window))
    state = re.search(r"Map State: (\w+)", out)
    x = re.search(r"Absolute upper-left X:\s+(-?\d+)", out)
    y = re.search(r"Absolute upper-left Y:\s+(-?\d+)", out)
    w = re.search(r"Width:\s+(\d+)", out)
    h = re.search(r"Height:\s+(\d+)", out)
    if not state:
        return None
    return {"state": state.group(1), "x": int(x.group(1)), "y": int(y.group(1)),
            "width": int(w.group(1)), "height": int(h.group(1))}


def viewable(name):
    return [w for w in windows_named(name) if (window_info(w) or {}).get("state") == "IsViewable"]


def screenshot(name):
    os.makedirs(OUT, exist_ok=True)
    path = os.path.join(OUT, name + ".png")
    subprocess.run(["import", "-window", "root", path], check=False, capture_output=True)
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    """A WebKitWebDriver session whose browser is the program (started through the wrapper)."""

    def __init__(self):
        self.port = free_port()
        os.makedirs(OUT, exist_ok=True)
        self.log = open(os.path.join(OUT, "program-%s.log" % SCENARIO), "w")
        self.driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=app_env(
            QUORVEL_APP=APP), stdout=self.log, stderr=self.log)
        wait_for("the WebDriver server", self._up, 20)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.path.join(HERE, "automation_wrapper.sh"), "args": []}}}}
        self.session = self.request("POST", "/session", caps, timeout=START_TIMEOUT)["sessionId"]

    def _up(self):
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/status" % self.port, timeout=1).read()
            return True
        except OSError:
            return False

    def request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as error:
            raise AssertionError("WebDriver %s %s: %s" % (method, path, error.read().decode()))

    def s(self, path):
        return "/session/%s%s" % (self.session, path)

    def execute_async(self, script, *args, timeout=60):
        return self.request("POST", self.s("/execute/async"), {"script": script, "args": list(args)}, timeout)

    def invoke(self, cmd, args=None):
        """The page's bridge call: {"ok": result} or {"err": error text} (the promise rejects with a string)."""
        return self.execute_async(
            "const done = arguments[2];"
            "window.webkit.messageHandlers.ipc.postMessage({cmd: arguments[0], args: arguments[1]})"
            ".then(v => done({ok: v}), e => done(typeof e === 'string' ? {err: e} : {not_a_string: String(e)}));",
            cmd, args if args is not None else {})

    def handles(self):
        return self.request("GET", self.s("/window/handles"))

    def switch_to(self, handle):
        self.request("POST", self.s("/window"), {"handle": handle})

    def current_url(self):
        return self.request("GET", self.s("/url"))

    def close(self):
        try:
            self.request("DELETE", self.s(""), timeout=20)
        except Exception:
            pass
        self.driver.terminate()
        try:
            self.driver.wait(10)
        except subprocess.TimeoutExpired:
            self.driver.kill()


class App:
    """The program started directly, its output kept in files (a pipe nobody reads could fill up)."""

    def __init__(self, **env):
        self.out = tempfile.TemporaryFile("w+")
        self.err = tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen([APP], env=app_env(**env), stdout=self.out, stderr=self.err, text=True)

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


def wait_serving():
    """The program has opened the vault and created its search window."""
    wait_for("the main window", lambda: viewable("Quorvel Vault"), START_TIMEOUT)
    wait_for("the search window", lambda: windows_named("Search Dropdown"), START_TIMEOUT)


# ---------------------------------------------------------------------------------------------
# Scenarios


def scenario_first_start():
    """A first start creates the vault, shows the page, answers commands and serves page images."""
    check(not os.path.exists(DATA_DIR), "the data folder exists before the first start")
    adapter = tempfile.mkdtemp()
    os.makedirs(os.path.join(adapter, "venv_arm64", "bin"))
    os.symlink(shutil.which("python3"), os.path.join(adapter, "venv_arm64", "bin", "python"))
    shutil.copy(os.path.join(HERE, "page_image_adapter.py"), os.path.join(adapter, "ocr_adapter.py"))
    os.environ["QUORVEL_OCR_ADAPTER_DIR"] = adapter

    driver = WebDriver()
    try:
        # The page can call while the vault is still opening; the answer waits until start-up is done.
        check(driver.invoke("get_documents") == {"ok": []}, "get_documents sent during start-up")
        check(windows_named("Search Dropdown"), "a command was answered before start-up had finished")
        wait_serving()
        check(os.path.isfile(os.path.join(DATA_DIR, ".keystore")), "no keystore after the first start")
        check(os.path.isfile(os.path.join(DATA_DIR, "documents.db")), "no database after the first start")
        check(driver.invoke("get_documents") == {"ok": []}, "get_documents on an empty vault")
        check(driver.invoke("get_Documents") == {"err": "Command get_Documents not found"}, "unknown command")
        check(driver.invoke("plugin:window|close") == {"err": "Command plugin:window|close not allowed by ACL"},
              "window close refused")
        check(driver.invoke("plugin:app|name") == {"ok": "Quorvel Vault"}, "application name")
        check(driver.invoke("plugin:app|version") == {"ok": "0.1.0"}, "application version")
        check("err" in driver.invoke("plugin:fs|read_file", {"path": "/etc/hostname"}), "fs scope is empty")

        scan = os.path.join(tempfile.mkdtemp(), "passport.png")
        shutil.copy(os.path.join(FIXTURES, "scans", "passport.png"), scan)
        imported = driver.invoke("import_document", {"sourcePath": scan})
        check("ok" in imported, "import failed: %s" % imported)
        page = json.loads(imported["ok"]["file_path"])[0]
        with open(page, "rb") as f:
            check(not f.read(8).startswith(b"\x89PNG"), "the stored page image is not sealed")

        load_image = (
            "const done = arguments[1]; const img = new Image();"
            "img.onload = () => done({width: img.naturalWidth}); img.onerror = () => done({error: true});"
            "img.src = 'vault://localhost/' + encodeURIComponent(arguments[0]);")
        with open(scan, "rb") as f:
            width = int.from_bytes(f.read(24)[16:20], "big")
        check(driver.execute_async(load_image, page) == {"width": width}, "page image through vault://")
        keystore = os.path.join(DATA_DIR, ".keystore")
        check(driver.execute_async(load_image, keystore) == {"error": True}, "keystore served through vault://")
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

        # A left click on the tray icon drops the search window down under it; a second click hides it.
        icon = wait_for("the tray icon", tray_icon_window, 30)
        geometry = window_info(icon)
        tray = windows_named("Search Dropdown")[0]
        check(window_info(tray)["state"] != "IsViewable", "the search window is visible before a click")
        # A right click does nothing: were it a toggle, the left click after it would hide the window.
        click(geometry, button=3)
        click(geometry)
        wait_for("the search window to show", lambda: window_info(tray)["state"] == "IsViewable")
        expected = (geometry["x"] - 180, geometry["y"] + geometry["height"] + 5)
        wait_for("the search window under the icon (expected %s)" % (expected,),
                 lambda: (window_info(tray)["x"], window_info(tray)["y"]) == clamp(expected, window_info(tray)))
        check((window_info(tray)["width"], window_info(tray)["height"]) == (360, 520), "search window size")
        screenshot("tray")
        click(geometry)
        wait_for("the search window to hide", lambda: window_info(tray)["state"] != "IsViewable")

        # Shown again, it hides as soon as another window takes the focus.
        click(geometry)
        wait_for("the search window to show", lambda: window_info(tray)["state"] == "IsViewable")
        wait_for("the search window to have the focus", lambda: run("xdotool", "getwindowfocus").strip() == str(tray))
        run("xdotool", "windowactivate", "--sync", str(main))
        wait_for("the search window to hide on focus loss", lambda: window_info(tray)["state"] != "IsViewable")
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


def clamp(position, window):
    """Openbox keeps windows inside the screen; positions inside it stay as asked."""
    x = max(0, min(position[0], 1280 - window["width"]))
    y = max(0, min(position[1], 1024 - window["height"]))
    return (x, y)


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
                answer.update(driver.execute_async(ask, timeout=60))

            thread = threading.Thread(target=ask_page)
            thread.start()
            dialog = wait_for("the confirmation dialog", dialogs)[0]
            run("xdotool", "windowactivate", "--sync", str(dialog))
            run("xdotool", "key", key)
            thread.join(30)
            check(answer == {"answer": expected}, "confirm answered with %s: %s" % (key, answer))
            wait_for("the confirmation dialog to close", lambda: not dialogs())

        # The open dialog answers the chosen path, a list of paths when several may be chosen, or null.
        folder = tempfile.mkdtemp()
        scan = os.path.join(folder, "scan.png")
        with open(scan, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
        filters = [{"name": "Scans", "extensions": ["png", "jpg", "pdf"]}]
        typed = ["ctrl+l", "ctrl+a", "TYPE", "Return"]
        for multiple, keys, expected in ((False, typed, scan), (True, typed, [scan]), (False, ["Escape"], None)):
            answer = {}
            options = {"options": {"multiple": multiple, "directory": False, "filters": filters}}
            thread = threading.Thread(target=lambda: answer.update(driver.invoke("plugin:dialog|open", options)))
            thread.start()
            # A file chooser may still be settling when the first keys arrive: keys that went nowhere
            # are sent again while the dialog is open and unanswered.
            for _ in range(5):
                dialog = viewable("Open File")
                if dialog:
                    run("xdotool", "windowactivate", "--sync", str(dialog[0]))
                    for key in keys:
                        if key == "TYPE":
                            run("xdotool", "type", "--delay", "20", scan)
                        else:
                            run("xdotool", "key", key)
                if eventually(lambda: not thread.is_alive(), 6):
                    break
            thread.join(30)
            check(answer == {"ok": expected}, "open dialog (multiple=%s, %s): %s" % (multiple, keys, answer))
            wait_for("the open dialog to close", lambda: not viewable("Open File"))

        refused = driver.invoke("plugin:opener|open_url", {"url": "file:///etc/hostname"})
        check(refused == {"err": "Not allowed to open url file:///etc/hostname"}, "opener scope: %s" % refused)
    finally:
        driver.close()


def scenario_quit():
    """A second launch shows the running program's main window; Ctrl+Q quits with status 0, as does SIGTERM."""
    for how in ("ctrl+q", "sigterm"):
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
                check(second.wait(60) == 0, "the second launch did not hand over: %s" % second.stderr())
                wait_for("main to show again", lambda: (window_info(main) or {}).get("state") == "IsViewable")
                check(app.process.poll() is None, "the first program ended")
                run("xdotool", "windowactivate", "--sync", str(main))
                run("xdotool", "key", "ctrl+q")
            else:
                app.process.send_signal(signal.SIGTERM)
            status = app.wait(30)
            check(status == 0, "%s ended the program with status %s: %s" % (how, status, app.stderr()))
        finally:
            if app.process.poll() is None:
                app.process.kill()
        wait_for("the windows to go", lambda: not windows_named("Quorvel Vault"))


def scenario_foreign_keystore():
    """A keystore made on another machine (another device seed) ends the start with status 101."""
    # The other machine: a vault in another data folder, then its device seed forgotten, so this
    # machine's vault gets a seed of its own.
    other_data = tempfile.mkdtemp()
    app = start_app(XDG_DATA_HOME=other_data)
    wait_serving()
    app.process.send_signal(signal.SIGTERM)
    check(app.wait(30) == 0, "the other machine's start did not quit cleanly")
    wait_for("the windows to go", lambda: not windows_named("Quorvel Vault"))
    keystore = os.path.join(other_data, "app.quorvel.vault", ".keystore")
    check(os.path.isfile(keystore), "the other machine made no keystore")
    run("secret-tool", "clear", "service", "app.quorvel.vault", "account", "hardware_seed")

    # This machine: its own vault first, then the other machine's keystore in its place.
    app = start_app()
    wait_serving()
    app.process.send_signal(signal.SIGTERM)
    check(app.wait(30) == 0, "the first start did not quit cleanly")
    wait_for("the windows to go", lambda: not windows_named("Quorvel Vault"))
    shutil.copy(keystore, os.path.join(DATA_DIR, ".keystore"))
    with open(keystore, "rb") as f:
        foreign = f.read()

    expect_failed_start("Failed to unwrap DEK! Ensure you are on the original machine.")
    with open(os.path.join(DATA_DIR, ".keystore"), "rb") as f:
        check(f.read() == foreign, "the keystore was changed")


def scenario_damaged_database():
    """A database that no longer opens under the vault's key ends the start with status 101."""
    app = start_app()
    wait_serving()
    app.process.send_signal(signal.SIGTERM)
    check(app.wait(30) == 0, "the first start did not quit cleanly")
    wait_for("the windows to go", lambda: not windows_named("Quorvel Vault"))
    database = os.path.join(DATA_DIR, "documents.db")
    with open(database, "r+b") as f:
        f.write(os.urandom(4096))
    expect_failed_start("Failed to initialize database: ")


def expect_failed_start(message):
    """A start that fails prints `message` on stderr and ends with status 101, and no window of the
    program shows meanwhile (the pages may load while the vault opens, but nothing is shown)."""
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
    check(app.process.returncode == 101, "exit status %s" % app.process.returncode)
    check(message in err, "stderr: %r" % err)
    check(not shown, "a window showed during the failing start")
    check(not windows_named("Search Dropdown"), "the search window was created")


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in SCENARIOS:
        sys.exit("usage: e2e.py {%s}" % ",".join(SCENARIOS))
    SCENARIO = sys.argv[1]
    SCENARIOS[SCENARIO]()
    print("passed:", sys.argv[1])
