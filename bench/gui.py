#!/usr/bin/env python3
"""What the user of the desktop program feels, measured on the release program driven through
WebKitWebDriver (the program built with page automation allowed, see bench/CMakeLists.txt):

- launch -> documents listed in the main window, the median of several starts of a vault of
  documents (the time from asking WebDriver for a session, which starts the program, to the first
  document card in the page);
- a 2 MiB page image fetched by the page through vault://, beside the same bytes fetched from a
  blob: URL in the same page, the median of 20 each, taken in turns;
- the memory of every process of the program (RSS and PSS from smaps_rollup) with the main window,
  the hidden search window and one document viewer open.

Run inside scripts/test-session.sh (a display, a D-Bus session, a keyring). Prints the results as
`ratio A / B = r` and `figure NAME = VALUE UNIT` lines.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import webdriver_client  # noqa: E402  (shared with the end-to-end tests)

APP = os.environ["QUORVEL_APP"]
WRAPPER = os.path.join(SOURCE, "tests", "e2e", "automation_wrapper.sh")
STAND_IN_ADAPTER = os.path.join(SOURCE, "tests", "e2e", "page_image_adapter.py")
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

    def stop(self):
        program = self.program_pid()
        self.end_session(timeout=30)
        if program is not None:
            wait_for("the program to end", lambda: not os.path.exists("/proc/%d" % program), 30)

    def run(self, script, *args, timeout=120):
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

    def close(self):
        if self.session is not None:
            self.stop()
        self.stop_server()


def family(root):
    """The process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry))
    out = [root]
    for pid in out:
        out.extend(children.get(pid, []))
    return out


def memory_kib_of(pid):
    """Rss and Pss (KiB) of one process; nothing for a process that has gone."""
    rss = pss = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def memory_kib(root):
    """Summed Rss and Pss (KiB) of the process and its descendants."""
    both = [memory_kib_of(pid) for pid in family(root)]
    return sum(b[0] for b in both), sum(b[1] for b in both)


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


def main():
    root = tempfile.mkdtemp(prefix="quorvel-bench-gui-")
    adapter = os.path.join(root, "adapter")
    os.makedirs(os.path.join(adapter, "venv_arm64", "bin"))
    os.symlink(shutil.which("python3"), os.path.join(adapter, "venv_arm64", "bin", "python"))
    shutil.copy(STAND_IN_ADAPTER, os.path.join(adapter, "ocr_adapter.py"))
    env = dict(os.environ, QUORVEL_APP=APP, XDG_DATA_HOME=os.path.join(root, "data"), QUORVEL_OCR_ADAPTER_DIR=adapter)
    big, small = make_scans(root)
    driver = Driver(env)
    try:
        # The first start makes the vault; the documents come in through the page.
        driver.start()
        wait_for("the vault", lambda: os.path.exists(os.path.join(root, "data", "app.quorvel.vault", ".keystore")))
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
        program = driver.program_pid()
        # Let the pages settle: at least 6 s (the web process looks at its memory every 5 s), then
        # until the total stops growing for a second (at most 20 s in all).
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
            print("  %-24s RSS %4.0f MiB, PSS %4.0f MiB" % (os.path.basename(os.readlink("/proc/%d/exe" % pid)),
                                                           own[0] / 1024.0, own[1] / 1024.0))

        print("ratio vault_image_fetch / blob_image_fetch = %.2f" % (vault_ms / blob_ms))
        print("figure start_to_documents_listed = %.2f s" % statistics.median(starts))
        print("figure memory_three_windows_rss = %.0f MiB" % (rss / 1024.0))
        print("figure memory_three_windows_pss = %.0f MiB" % (pss / 1024.0))
    finally:
        driver.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
