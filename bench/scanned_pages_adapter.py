#!/usr/bin/env python3
"""OCR adapter stand-in for the GUI benchmark: pages as the real adapter stores them, without the
time a real recognition takes.

A PDF page becomes a PNG rendered at 200 dpi (an A4-sized scan is then about 3500 × 5000 px); a
PNG or JPEG file is its own page. Each page gets a column of text blocks down its left half, one
per tenth of its height; the fourth reads "Tenant" followed by the page number, so that a search
for "tenant" finds one block on every page of a document."""
import json
import os
import shutil
import struct
import subprocess
import sys

DPI = "200"
LINES = ["Agreement", "Parties", "Premises", "Tenant", "Rent", "Deposit", "Term", "Repairs", "Signatures"]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24])


def jpeg_size(path):
    with open(path, "rb") as f:
        data = f.read()
    i = 2
    while i + 9 < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[i + 5:i + 9])
            return width, height
        i += 2 + length
    return 1, 1


def blocks_of(page, width, height):
    blocks = []
    for line, word in enumerate(LINES):
        top = height * (line + 1) // 10
        left, right, bottom = width // 10, width // 2, top + max(1, height // 40)
        blocks.append({"text": "%s %d" % (word, page + 1), "bbox": [[left, top], [right, top], [right, bottom],
                                                                   [left, bottom]],
                       "confidence": 0.9, "page": page})
    return blocks


def main():
    source = sys.argv[1]
    out = sys.argv[sys.argv.index("--out") + 1]
    with open(source, "rb") as f:
        head = f.read(4)
    images, blocks = [], []
    if head == b"%PDF":
        subprocess.run(["pdftoppm", "-r", DPI, "-png", source, os.path.join(out, "page")], check=True)
        rendered = sorted((n for n in os.listdir(out) if n.startswith("page") and n.endswith(".png")),
                          key=lambda n: int(n[len("page-"):-len(".png")]))
        for page, name in enumerate(rendered):
            images.append(os.path.join(out, name))
            blocks += blocks_of(page, *png_size(images[-1]))
    else:
        kind = "png" if head.startswith(b"\x89PNG") else "jpg"
        images.append(os.path.join(out, "page-0." + kind))
        shutil.copyfile(source, images[0])
        blocks += blocks_of(0, *(png_size if kind == "png" else jpeg_size)(images[0]))
    print(json.dumps({"images": images, "blocks": blocks}))


if __name__ == "__main__":
    main()
