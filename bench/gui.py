#!/usr/bin/env python3
"""What the user of the desktop program feels, measured on the release program driven through
WebKitWebDriver (the program built with page automation allowed, see bench/CMakeLists.txt):

- launch -> documents listed in the main window, the median of several starts of a vault of
  documents (the time from asking WebDriver for a session, which starts the program, to the first
  document card in the page);
- a 2 MiB page image fetched by the page through vault://, beside the same bytes fetched from a
  blob: URL in the same page, the median of 20 each, taken in turns;
- the memory of every process of the program (RSS and PSS from smaps_rollup) with the main window,
  the hidden search window and one document viewer of a small page open;
- the same in real use with large scanned pages: a fresh vault, a small scan and a 3-page PDF of
  200 dpi scans (3543 × 5012 px pages) imported, a search in the main window whose results crop
  every page of the PDF, then the PDF's viewer opened from a result and its pages turned;
- how soon a quit ends the program: SIGTERM and `--quit` while it starts (the vault still
  opening), and SIGTERM while an import waits for an adapter that ignores SIGTERM (until the
  program and the adapter are both gone); the median of several of each.

Run inside scripts/test-session.sh (a display, a D-Bus session, a keyring). Prints the results as
`ratio A / B = r` and `figure NAME = VALUE UNIT` lines.
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import webdriver_client  # noqa: E402  (shared with the end-to-end tests)
from process_memory import family, memory_kib, memory_kib_of  # noqa: E402

APP = os.environ["QUORVEL_APP"]
WRAPPER = os.path.join(SOURCE, "tests", "e2e", "automation_wrapper.sh")
STAND_IN_ADAPTER = os.path.join(SOURCE, "tests", "e2e", "page_image_adapter.py")
SCANNED_PAGES_ADAPTER = os.path.join(SOURCE, "bench", "scanned_pages_adapter.py")
SCANS = os.path.join(SOURCE, "tests", "fixtures", "samples", "scans")
STARTS = int(os.environ.get("QUORVEL_BENCH_STARTS", "7"))
FETCHES = 20
DOCUMENTS = 12
IMAGE_BYTES = 2 * 1024 * 1024
POLL = 0.02  # seconds between looks while waiting


def fail(message):
    sys.exit("bench_gui: " + message)


def wait_for(what, predicate, timeout=60.0):
    return webdriver_client.wait_for(what, predicate, timeout, POLL, fail)


class Driver(webdriver_client.Driver):
    """One WebKitWebDriver server; each session starts the program once."""

    def __init__(self, env):
        super().__init__(env, tempfile.TemporaryFile("w+"), fail=fail, request_timeout=120, interval=POLL)

    def start(self):
        self.start_session(WRAPPER)
        # An import of large scans takes longer than the driver's default 30 s for a script.
        self.request("POST", self.s("/timeouts"), {"script": 300000})

    def stop(self):
        program = self.program_pid()
        self.end_session(timeout=30)
        if program is not None:
            wait_for("the program to end", lambda: not os.path.exists("/proc/%d" % program), 30)

    def run(self, script, *args, timeout=300):
        return self.execute_async(script, *args, timeout=timeout)

    def invoke(self, cmd, args=None):
        answer = self.run(
            "const done = arguments[2];"
            "window.webkit.messageHandlers.ipc.postMessage({cmd: arguments[0], args: arguments[1]})"
            ".then(v => done({ok: v}), e => done({err: String(e)}));", cmd, args or {})
        if "ok" not in answer:
            sys.exit("bench_gui: %s failed: %s" % (cmd, answer))
        return answer["ok"]

    def program_pid(self):
        return super().program_pid(APP)

    def current_handle(self):
        return self.request("GET", self.s("/window"))

    def send_keys(self, element, text):
        self.request("POST", self.s("/element/%s/value" % list(element.values())[0]), {"text": text})

    def click(self, element):
        self.request("POST", self.s("/element/%s/click" % list(element.values())[0]), {})

    def close(self):
        if self.session is not None:
            self.stop()
        self.stop_server()


def make_scans(folder):
    """A 2 MiB JPEG page (noise, which compresses badly) and a few small scans."""
    big = os.path.join(folder, "page-2mib.jpg")
    subprocess.run(["convert", "-size", "1400x1400", "xc:gray", "+noise", "Random", "-quality", "92", big],
                   check=True)
    with open(big, "ab") as f:  # bytes after the end-of-image marker: the same decode, exactly 2 MiB
        f.write(b"\0" * max(0, IMAGE_BYTES - os.path.getsize(big)))
    small = []
    for i in range(DOCUMENTS - 1):
        path = os.path.join(folder, "scan-%02d.png" % i)
        subprocess.run(["convert", "-size", "120x160", "xc:white", "-draw", "rectangle 10,10 %d,40" % (20 + i),
                        path], check=True)
        small.append(path)
    return big, small


# The time (ms since the epoch) at which the first document card is in the page: now, if it is
# there already, else when a mutation brings it.
LISTED = """
const done = arguments[0];
const listed = () => document.querySelector('[data-testid="document-card"]');
if (listed()) { done({at: Date.now(), late: true}); return; }
new MutationObserver((_, observer) => {
  if (listed()) { observer.disconnect(); done({at: Date.now(), late: false}); }
}).observe(document, {subtree: true, childList: true});
"""

# The same bytes through vault:// and from a blob: URL, in turns; each fetch reads the whole body.
FETCH = """
const [path, rounds, done] = arguments;
const url = 'vault://localhost/' + encodeURIComponent(path);
const whole = (u) => fetch(u, {cache: 'no-store'}).then(r => r.arrayBuffer());
(async () => {
  const bytes = await whole(url);
  const blob = URL.createObjectURL(new Blob([bytes], {type: 'image/jpeg'}));
  await whole(blob);
  const vault = [], local = [];
  for (let i = 0; i < rounds; i++) {
    let t = performance.now(); const a = await whole(url); vault.push(performance.now() - t);
    t = performance.now(); const b = await whole(blob); local.push(performance.now() - t);
    if (a.byteLength !== bytes.byteLength || b.byteLength !== bytes.byteLength) throw new Error('short body');
  }
  return {vault, local, size: bytes.byteLength};
})().then(done, e => done({error: String(e)}));
"""

VIEWER_IMAGE = """
const done = arguments[0];
const img = () => document.querySelector('img[src^="vault:"]');
const check = () => { const i = img(); if (i && i.complete && i.naturalWidth > 0) done(true); else setTimeout(check, 20); };
check();
"""


def program_env(root, adapter_script):
    """The environment of a program whose data folder and OCR adapter (`adapter_script`) are in `root`."""
    adapter = os.path.join(root, "adapter")
    os.makedirs(os.path.join(adapter, "venv_arm64", "bin"))
    os.symlink(shutil.which("python3"), os.path.join(adapter, "venv_arm64", "bin", "python"))
    shutil.copy(adapter_script, os.path.join(adapter, "ocr_adapter.py"))
    return dict(os.environ, QUORVEL_APP=APP, XDG_DATA_HOME=os.path.join(root, "data"), QUORVEL_OCR_ADAPTER_DIR=adapter)


def wait_for_vault(root):
    wait_for("the vault", lambda: os.path.exists(os.path.join(root, "data", "app.quorvel.vault", ".keystore")))


def settled_memory(program):
    """RSS and PSS (KiB) of all the program's processes once they have settled, each one printed."""
    # At least 6 s (the web process looks at its memory every 5 s), then until the total stops
    # growing for a second (at most 20 s in all).
    last, quiet = (0, 0), 0
    for rounds in range(200):
        time.sleep(0.1)
        now = memory_kib(program)
        quiet = quiet + 1 if now[0] <= last[0] else 0
        last = max(last, now)
        if quiet >= 10 and rounds >= 60:
            break
    rss, pss = memory_kib(program)
    for pid in family(program):
        own = memory_kib_of(pid)
        try:
            name = os.path.basename(os.readlink("/proc/%d/exe" % pid))
        except OSError:
            continue
        print("  %-24s RSS %4.0f MiB, PSS %4.0f MiB" % (name, own[0] / 1024.0, own[1] / 1024.0))
    print("  %-24s RSS %4.0f MiB, PSS %4.0f MiB" % ("all", rss / 1024.0, pss / 1024.0))
    return rss, pss


def small_pages():
    """Start-up time, the page-image fetch and the memory with a small page in the viewer."""
    root = tempfile.mkdtemp(prefix="quorvel-bench-gui-")
    env = program_env(root, STAND_IN_ADAPTER)
    big, small = make_scans(root)
    driver = Driver(env)
    try:
        # The first start makes the vault; the documents come in through the page.
        driver.start()
        wait_for_vault(root)
        for scan in small:
            driver.invoke("import_document", {"sourcePath": scan})
        page = json.loads(driver.invoke("import_document", {"sourcePath": big})["file_path"])[0]
        driver.stop()

        starts = []
        for _ in range(STARTS):
            began = time.time()
            driver.start()
            listed = driver.run(LISTED)
            starts.append(listed["at"] / 1000.0 - began)
            driver.stop()
        print("start to documents listed (s): " + " ".join("%.3f" % s for s in starts))

        driver.start()
        driver.run(LISTED)
        fetched = driver.run(FETCH, page, FETCHES)
        if "error" in fetched or fetched["size"] != IMAGE_BYTES:
            sys.exit("bench_gui: the page image was not fetched: %s" % fetched)
        vault_ms = statistics.median(fetched["vault"])
        blob_ms = statistics.median(fetched["local"])
        print("page image, 2 MiB, median of %d: vault:// %.1f ms, blob: %.1f ms" % (FETCHES, vault_ms, blob_ms))

        documents = driver.invoke("get_documents")
        driver.invoke("open_document_window", {"id": documents[0]["id"]})
        handles = wait_for("the viewer", lambda: [h for h in driver.handles()], 30)
        for handle in handles:
            driver.switch_to(handle)
            if "/document/" in driver.current_url():
                driver.run(VIEWER_IMAGE)
        print("memory, main window, search window and the viewer of a small page:")
        rss, pss = settled_memory(driver.program_pid())

        print("ratio vault_image_fetch / blob_image_fetch = %.2f" % (vault_ms / blob_ms))
        print("figure start_to_documents_listed = %.2f s" % statistics.median(starts))
        print("figure memory_three_windows_rss = %.0f MiB" % (rss / 1024.0))
        print("figure memory_three_windows_pss = %.0f MiB" % (pss / 1024.0))
    finally:
        driver.close()
        shutil.rmtree(root, ignore_errors=True)


def three_page_scan(folder):
    """A 3-page PDF of scans whose pages render at 3543 × 5012 px at 200 dpi: the two-page lease
    sample and its first page once more."""
    lease = os.path.join(SCANS, "lease.pdf")
    first = os.path.join(folder, "lease-first.pdf")
    pdf = os.path.join(folder, "lease-3-pages.pdf")
    subprocess.run(["pdfseparate", "-f", "1", "-l", "1", lease, first], check=True)
    subprocess.run(["pdfunite", lease, first, pdf], check=True)
    return pdf


# The main window's search field; the query goes in key by key, as a person types it.
SEARCH_FIELD = 'input[placeholder^="Search across all documents"]'

# Resolves once `count` result cards are there and every crop's image has loaded and been drawn.
RESULTS_SHOWN = """
const [count, done] = arguments;
const check = () => {
  const cards = document.querySelectorAll('[data-testid="result-card"]');
  const crops = [...document.querySelectorAll('[data-testid="block-crop"]')];
  const drawn = crops.length === count && crops.every((c) => {
    const img = c.querySelector('img');
    const canvas = c.querySelector('canvas');
    return img ? img.complete && img.naturalWidth > 0 : canvas && canvas.dataset.drawn === 'true';
  });
  if (cards.length === count && drawn) requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
  else setTimeout(check, 50);
};
check();
"""

# Resolves once the viewer shows page `page` (1-based) with its image loaded and its outlines drawn.
VIEWER_PAGE = """
const [page, done] = arguments;
const check = () => {
  const current = document.querySelector('button[aria-current="true"]');
  const img = document.querySelector('img[alt="Document"]');
  const drawing = document.querySelector('[data-testid="page-drawing"]');
  // A large page shows as a drawing of its own size on screen, once drawn.
  const drawn = img && (getComputedStyle(img).visibility === 'visible' ||
                        (drawing && drawing.dataset.src === img.getAttribute('src')));
  const ready = (!current || current.getAttribute('aria-label') === 'Page ' + page) && img && img.complete &&
    img.naturalWidth > 0 && drawn && document.querySelector('[data-testid="block-outline"]');
  if (ready) requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
  else setTimeout(check, 50);
};
check();
"""


def large_pages():
    """The memory of real use with large scanned pages (see the module's comment)."""
    root = tempfile.mkdtemp(prefix="quorvel-bench-gui-")
    env = program_env(root, SCANNED_PAGES_ADAPTER)
    passport = os.path.join(root, "passport.png")
    shutil.copy(os.path.join(SCANS, "passport.png"), passport)
    lease = three_page_scan(root)
    driver = Driver(env)
    try:
        driver.start()
        wait_for_vault(root)
        for scan in (passport, lease):
            driver.invoke("import_document", {"sourcePath": scan})
        field = wait_for("the search field", lambda: driver.elements(SEARCH_FIELD), 30)[0]
        hits = len(driver.invoke("search_document_blocks", {"query": "tenant"}))
        driver.send_keys(field, "tenant")
        print("searched: %d results" % hits)
        driver.run(RESULTS_SHOWN, hits)
        main_window = driver.current_handle()
        # The viewer of the PDF opens from the header of one of its result cards.
        header = driver.run(
            "const [name, done] = arguments;"
            "done([...document.querySelectorAll('[title=\"Open Document Viewer\"]')]"
            ".find((h) => h.textContent.includes(name)));", os.path.basename(lease))
        driver.click(header)

        def viewer():
            for handle in driver.handles():
                driver.switch_to(handle)
                if "/document/" in driver.current_url():
                    return handle
            driver.switch_to(main_window)
            return None

        wait_for("the viewer", viewer, 30)
        driver.run(VIEWER_PAGE, 1)
        print("viewer open")
        for page in (2, 3):
            driver.click(driver.elements('button[aria-label="Next page"]')[0])
            driver.run(VIEWER_PAGE, page)
        print("memory, a 3-page PDF of 3543 × 5012 px scans searched, its viewer opened and its pages turned:")
        rss, pss = settled_memory(driver.program_pid())
        print("figure memory_large_pages_rss = %.0f MiB" % (rss / 1024.0))
        print("figure memory_large_pages_pss = %.0f MiB" % (pss / 1024.0))
    finally:
        driver.close()
        shutil.rmtree(root, ignore_errors=True)


def shows_a_window():
    """Whether any window of the program is on screen."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quorvel Vault$"],
                         capture_output=True, text=True).stdout
    return bool(out.split())


def on_the_bus():
    """Whether the program has taken its name on the session bus: it then handles SIGTERM and
    `--quit`, and goes on to open its vault (a key derivation that takes a while)."""
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                          "app.quorvel.vault"], capture_output=True, text=True).stdout
    return "true" in out


def quit_during_start(env, how):
    """Seconds from the quit to the end of a program asked to quit while it opens its vault."""
    program = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("the program on the session bus", on_the_bus, 120)
        if shows_a_window():
            fail("the program was serving before it was asked to quit")
        asked = time.monotonic()
        if how == "sigterm":
            program.send_signal(signal.SIGTERM)
        else:
            subprocess.run([APP, "--quit"], env=env, capture_output=True, timeout=120, check=True)
        status = program.wait(120)
        took = time.monotonic() - asked
        if status != 0:
            fail("%s during the start-up ended the program with status %s" % (how, status))
        return took
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()


def quit_during_import(driver, adapter):
    """Seconds from SIGTERM until the program and its hung adapter are gone, with an import waiting
    for that adapter."""
    marker = os.path.join(adapter, "hung.pid")
    if os.path.exists(marker):
        os.remove(marker)
    driver.start()
    program = driver.program_pid()
    scan = os.path.join(tempfile.mkdtemp(), "hang.png")
    shutil.copy(os.path.join(SCANS, "passport.png"), scan)
    driver.run("window.webkit.messageHandlers.ipc.postMessage({cmd: 'import_document', args: {sourcePath: "
               "arguments[0]}}).catch(() => {}); arguments[1](true);", scan)
    wait_for("the adapter to start", lambda: os.path.exists(marker), 120)
    with open(marker) as f:
        hung = int(f.read())
    asked = time.monotonic()
    os.kill(program, signal.SIGTERM)
    gone = webdriver_client.process_gone
    wait_for("the program and its adapter to end", lambda: gone(program) and gone(hung), 120)
    took = time.monotonic() - asked
    try:
        driver.end_session(timeout=30)
    except SystemExit:
        pass  # the session's program is gone already
    return took


def quits():
    """How soon a quit ends the program while it starts and while an import waits for a hung adapter."""
    root = tempfile.mkdtemp(prefix="quorvel-bench-gui-")
    env = program_env(root, STAND_IN_ADAPTER)
    driver = Driver(env)
    try:
        driver.start()  # the first start makes the vault, which the starts below open
        wait_for_vault(root)
        driver.stop()
        during_start = {how: [quit_during_start(env, how) for _ in range(STARTS)] for how in ("sigterm", "--quit")}
        for how, took in during_start.items():
            print("%s during the start-up, to the program's end (s): %s" % (how, " ".join("%.3f" % t for t in took)))
        during_import = [quit_during_import(driver, env["QUORVEL_OCR_ADAPTER_DIR"]) for _ in range(5)]
        print("SIGTERM during an import, to the end of the program and its adapter (s): " +
              " ".join("%.3f" % t for t in during_import))
        print("figure quit_during_start_sigterm = %.2f s" % statistics.median(during_start["sigterm"]))
        print("figure quit_during_start_quit_option = %.2f s" % statistics.median(during_start["--quit"]))
        print("figure quit_during_import = %.2f s" % statistics.median(during_import))
    finally:
        driver.close()
        shutil.rmtree(root, ignore_errors=True)


SCENARIOS = {"small": small_pages, "large": large_pages, "quit": quits}


def main():
    """Every scenario, or those named on the command line ("small", "large", "quit")."""
    for name in sys.argv[1:] or list(SCENARIOS):
        if name not in SCENARIOS:
            fail("no scenario %r (there are %s)" % (name, ", ".join(SCENARIOS)))
        SCENARIOS[name]()


if __name__ == "__main__":
    main()
