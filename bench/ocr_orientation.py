#!/usr/bin/env python3
"""What telling how a page lies costs the OCR adapter, and how well it does on every real page.

The real pages of tests/fixtures/pages, upright, are imported one after another through the adapter's
command line; the cost of orientation is the time the adapter spends, after reading a page as stored,
on deciding that it is upright (and on any turn it then tries), measured on the same pages in this
process. Then every page is imported turned every way (the adapter's orientation test, on all pages
rather than its quick share), and the pages stored sideways or upside down or read worse than upright
are counted.

Run by the adapter's interpreter (it imports the adapter's modules). Prints
    ratio orientation of upright pages / import of upright pages = r
    figure turned real pages stored or read wrong = n
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
ADAPTER = os.path.join(SOURCE, "ocr-adapter")
PAGES = os.path.join(SOURCE, "tests", "fixtures", "pages")
TESTS = os.path.join(SOURCE, "tests", "adapter")
sys.path.insert(0, ADAPTER)
os.environ["OMP_THREAD_LIMIT"] = "1"  # as the adapter reads its pages, one thread each

from ocr_orientation import upright_reading  # noqa: E402
from ocr_recognition import read_words  # noqa: E402

RUNS = 3


def upright_pages():
    return sorted(os.path.join(PAGES, name) for name in os.listdir(PAGES) if name.endswith((".png", ".jpg")))


def import_seconds(page, folder):
    """The time of one import of the page through the adapter's command line."""
    out = tempfile.mkdtemp(dir=folder)
    started = time.perf_counter()
    subprocess.run([sys.executable, os.path.join(ADAPTER, "ocr_adapter.py"), page, "--out", out],
                   check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


def orientation_seconds(page, folder):
    """The time the adapter spends on the page's orientation once it has read the page as stored."""
    kind = os.path.splitext(page)[1][1:]
    stored = os.path.join(folder, "stored." + kind)
    shutil.copyfile(page, stored)
    words = read_words(stored)
    started = time.perf_counter()
    upright_reading(stored, kind, words)
    return time.perf_counter() - started


def wrong_turned_pages():
    """How many (page, turn) imports of the orientation test on every page fail."""
    done = subprocess.run([sys.executable, "-m", "unittest", "ocr_adapter_orientation_test"], cwd=TESTS,
                          env=dict(os.environ, ORIENTATION_TEST_PAGES="all", PYTHONDONTWRITEBYTECODE="1"),
                          capture_output=True, text=True)
    failures = [line for line in done.stderr.splitlines() if line.startswith(("FAIL:", "ERROR:"))]
    for line in failures:
        print(line)
    if done.returncode != 0 and not failures:
        sys.stderr.write(done.stderr)
        sys.exit("the orientation test did not run")
    return len(failures)


def main():
    pages = upright_pages()
    imports = orientation = 0.0
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-orientation-") as folder:
        for _ in range(RUNS):
            for page in pages:
                imports += import_seconds(page, folder)
                orientation += orientation_seconds(page, folder)
    print("%d upright pages, %d runs: import %.2f s, orientation %.4f s"
          % (len(pages), RUNS, imports, orientation))
    print("ratio orientation of upright pages / import of upright pages = %.4f" % (orientation / imports))
    sys.stdout.flush()
    print("figure turned real pages stored or read wrong = %d" % wrong_turned_pages())


if __name__ == "__main__":
    main()
