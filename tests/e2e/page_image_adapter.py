#!/usr/bin/env python3
"""OCR adapter stand-in for the end-to-end tests: the page image is the imported file itself, with
one recognised block, so the vault holds a real, decodable image."""
import json
import shutil
import sys
import os

source = sys.argv[1]
out = sys.argv[sys.argv.index("--out") + 1]
page = os.path.join(out, "page-0.png")
shutil.copyfile(source, page)
print(json.dumps({"images": [page],
                  "blocks": [{"text": "PASSPORT", "bbox": [[1, 1], [20, 1], [20, 8], [1, 8]],
                              "confidence": 0.9, "page": 0}]}))
