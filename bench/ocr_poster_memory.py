#!/usr/bin/env python3
"""Peak memory of the OCR adapter importing a sideways poster of 79 million pixels in RGBA.

The poster, 10,000 x 7,900 pixels of opaque RGBA with lines of large print, is imported through the
adapter's command line twice: its pixels stored standing with an EXIF orientation that turns them
back (as a camera stores a photo), and its pixels simply lying turned a quarter (no tag tells which
way is up). Each import must store the poster upright and read its words. The figure is the highest
sum of the resident sets of the adapter and every process under it, sampled every few milliseconds
(a forked child, on its way to run a tool, counts the pages it shares with the adapter again; the
proportional sets, printed beside it, count them once).

Run by the adapter's interpreter. Prints
    figure ocr_import_peak_memory_sideways_poster = x MiB
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from PIL import Image

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
ADAPTER = os.path.join(SOURCE, "ocr-adapter", "ocr_adapter.py")
sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures"))
from poster import POSTER_SIZE, POSTER_WORDS, upright_poster, write_sideways_poster  # noqa: E402
from process_memory import memory_kib  # noqa: E402  (beside this file)


def page_files(folder):
    """{case: path} of the two sideways posters."""
    upright = upright_poster()
    files = {"EXIF orientation 6": os.path.join(folder, "tagged.png"),
             "lying turned": os.path.join(folder, "turned.png")}
    for case, path in files.items():
        write_sideways_poster(path, case.startswith("EXIF"), upright)
    return files


def import_peak(path, out):
    """(peak resident KiB, peak proportional KiB, adapter output) of one import of the file."""
    os.mkdir(out)
    child = subprocess.Popen([sys.executable, ADAPTER, path, "--out", out], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    peak = peak_proportional = 0
    done = threading.Event()
    output = {}

    def collect():
        output["out"], output["err"] = child.communicate()
        done.set()

    threading.Thread(target=collect, daemon=True).start()
    while not done.is_set():
        resident, proportional = memory_kib(child.pid)
        peak, peak_proportional = max(peak, resident), max(peak_proportional, proportional)
        time.sleep(0.005)
    if child.returncode != 0:
        sys.exit("the adapter failed on %s: %s" % (path, output["err"].decode("utf-8", "replace")))
    return peak, peak_proportional, json.loads(output["out"])


def main():
    peaks = []
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-poster-") as folder:
        for case, path in page_files(folder).items():
            started = time.monotonic()
            peak, proportional, result = import_peak(path, os.path.join(folder, "out " + case))
            with Image.open(result["images"][0]) as stored:
                upright = stored.size == POSTER_SIZE
            text = " ".join(block["text"] for block in result["blocks"])
            found = sum(1 for word in POSTER_WORDS if word in text)
            print("%s: peak %.0f MiB resident (%.0f MiB proportional), %.0f s, stored %s, %d of %d words read"
                  % (case, peak / 1024, proportional / 1024, time.monotonic() - started,
                     "upright" if upright else "sideways", found, len(POSTER_WORDS)))
            if not upright or found < len(POSTER_WORDS):
                sys.exit("the poster was not stored upright and read")
            peaks.append(peak)
    print("figure ocr_import_peak_memory_sideways_poster = %.0f MiB" % (max(peaks) / 1024))


if __name__ == "__main__":
    main()
