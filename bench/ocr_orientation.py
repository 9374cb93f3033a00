#!/usr/bin/env python3
"""What a turned page costs the OCR adapter against an upright one, and how well it reads every real page.

Every real page of tests/fixtures/pages is imported through the adapter's command line upright and
turned each other way (a quarter left, upside down, a quarter right), one import after another, the
turns of a page in a new order each run so that no turn is always first. An import's cost is the
processor time (user and system) of the adapter and every program it ran, which the machine's other
work does not change as it changes the time on the clock; the clock time is printed beside it. The
adapter's reading of
each import is set against what plain `tesseract` reads from the upright page (one thread, as the
adapter reads): the share of those words it found (recall). Then every page is imported turned every
way by the adapter's orientation test on every page, and the imports stored sideways or upside down
or read worse than upright are counted.

Run by the adapter's interpreter. Prints
    ratio turned page import / upright page import = r
    figure mean word recall against tesseract = x
    figure turned real pages stored or read wrong = n
"""
import collections
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time
import unicodedata

from PIL import Image

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
ADAPTER = os.path.join(SOURCE, "ocr-adapter", "ocr_adapter.py")
PAGES = os.path.join(SOURCE, "tests", "fixtures", "pages")
TESTS = os.path.join(SOURCE, "tests", "adapter")
ENV = dict(os.environ, OMP_THREAD_LIMIT="1")

RUNS = 2
# Degrees clockwise each file is turned by, as a Pillow transpose (Pillow turns counter-clockwise).
TURNS = {0: None, 90: Image.Transpose.ROTATE_270, 180: Image.Transpose.ROTATE_180, 270: Image.Transpose.ROTATE_90}


def upright_pages():
    return sorted(os.path.join(PAGES, name) for name in os.listdir(PAGES) if name.endswith((".png", ".jpg")))


def words(text):
    return collections.Counter(re.findall(r"[^\W_]+", unicodedata.normalize("NFKC", text).lower()))


def recall(reference, text):
    read = words(text)
    total = sum(reference.values())
    return sum(min(count, read[word]) for word, count in reference.items()) / total if total else 1.0


def children_cpu_seconds():
    """Processor time of this process's ended and waited-for children and their own descendants."""
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


def import_text(path, folder):
    """(processor seconds, clock seconds, text read) of one import of the file through the adapter's
    command line."""
    out = tempfile.mkdtemp(dir=folder)
    cpu_before, started = children_cpu_seconds(), time.perf_counter()
    done = subprocess.run([sys.executable, ADAPTER, path, "--out", out], check=True, capture_output=True)
    seconds, cpu = time.perf_counter() - started, children_cpu_seconds() - cpu_before
    return cpu, seconds, "\n".join(block["text"] for block in json.loads(done.stdout)["blocks"])


def turned_files(page, folder):
    """{turn: path} of the page's upright file and its three turns."""
    stem, extension = os.path.splitext(os.path.basename(page))
    files = {}
    with Image.open(page) as source:
        upright = source.convert("L")
    for turn, transpose in TURNS.items():
        path = os.path.join(folder, "%s-%d%s" % (stem, turn, extension))
        (upright.transpose(transpose) if transpose is not None else upright).save(path)
        files[turn] = path
    return files


def wrong_turned_pages():
    """How many (page, turn) imports of the orientation test on every page fail."""
    done = subprocess.run([sys.executable, "-m", "unittest", "ocr_adapter_orientation_test.TurnedRealPagesTest"],
                          cwd=TESTS, env=dict(os.environ, ORIENTATION_TEST_PAGES="all", PYTHONDONTWRITEBYTECODE="1"),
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
    upright_seconds = turned_seconds = upright_clock = turned_clock = 0.0
    turned_imports = 0
    recalls = []
    page_seconds = {page: {"upright": 0.0, "turned": 0.0} for page in pages}
    turn_seconds = collections.Counter()
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-orientation-") as folder:
        files = {page: turned_files(page, folder) for page in pages}
        references = {page: words(subprocess.run(["tesseract", page, "stdout"], check=True, capture_output=True,
                                                 env=ENV).stdout.decode("utf-8", "replace")) for page in pages}
        for run in range(RUNS):
            for index, page in enumerate(pages):
                turns = list(TURNS)
                shift = (run + index) % len(turns)
                for turn in turns[shift:] + turns[:shift]:
                    seconds, clock, text = import_text(files[page][turn], folder)
                    recalls.append(recall(references[page], text))
                    page_seconds[page]["turned" if turn else "upright"] += seconds
                    turn_seconds[(page, turn)] += seconds
                    if turn:
                        turned_seconds += seconds
                        turned_clock += clock
                        turned_imports += 1
                    else:
                        upright_seconds += seconds
                        upright_clock += clock
                    if recalls[-1] < 0.99:
                        print("%s turned %d: recall %.3f" % (os.path.basename(page), turn, recalls[-1]))
    upright_mean = upright_seconds / (len(pages) * RUNS)
    turned_mean = turned_seconds / turned_imports
    print("%d real pages, %d runs: upright import %.2f s, turned import %.2f s of processor time on average "
          "(%.2f s and %.2f s on the clock)" % (len(pages), RUNS, upright_mean, turned_mean,
                                                 upright_clock / (len(pages) * RUNS), turned_clock / turned_imports))
    for (page, turn), seconds in sorted(turn_seconds.items()):
        if turn and seconds > 1.3 * turn_seconds[(page, 0)]:
            print("%s turned %d: %.2f x upright" % (os.path.basename(page), turn, seconds / turn_seconds[(page, 0)]))
    costliest = max(pages, key=lambda page: page_seconds[page]["turned"] / page_seconds[page]["upright"])
    print("costliest to turn: %s, turned %.2f x upright" % (
        os.path.basename(costliest), page_seconds[costliest]["turned"] / (len(TURNS) - 1)
        / page_seconds[costliest]["upright"]))
    print("ratio turned page import / upright page import = %.4f" % (turned_mean / upright_mean))
    print("figure mean word recall against tesseract = %.4f" % (sum(recalls) / len(recalls)))
    sys.stdout.flush()
    print("figure turned real pages stored or read wrong = %d" % wrong_turned_pages())


if __name__ == "__main__":
    main()
