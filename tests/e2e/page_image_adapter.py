#!/usr/bin/env python3
"""OCR adapter stand-in for the end-to-end tests: the page image is the imported file itself, with
one recognised block, so the vault holds a real, decodable image.

A file whose name starts with "hang" makes a hung adapter instead: it writes its process id to
"<file>.pid", ignores SIGTERM and never answers. A file named "blocks-<N>-..." gets N blocks."""
import json
import shutil
import signal
import sys
import os
import time

source = sys.argv[1]
out = sys.argv[sys.argv.index("--out") + 1]
if os.path.basename(source).startswith("hang"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    marker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hung.pid")
    with open(marker + ".part", "w") as f:
        f.write(str(os.getpid()))
    os.rename(marker + ".part", marker)
    while True:
        time.sleep(1)
page = os.path.join(out, "page-0.png")
shutil.copyfile(source, page)
name = os.path.basename(source).split("-")
count = int(name[1]) if name[0] == "blocks" and len(name) > 2 else 1
blocks = [{"text": "PASSPORT" if n == 0 else "line %d" % n, "bbox": [[1, 1], [20, 1], [20, 8], [1, 8]],
           "confidence": 0.9, "page": 0} for n in range(count)]
print(json.dumps({"images": [page], "blocks": blocks}))
