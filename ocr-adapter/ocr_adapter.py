#!/usr/bin/env python3
"""OCR adapter of Quorvel Vault.

Usage: ocr_adapter.py SOURCE --out FOLDER

Writes one image per page of SOURCE (a JPEG, PNG or PDF file) into FOLDER and prints one JSON
document on standard output:

    {"images": ["/abs/page-0.png", ...],
     "blocks": [{"text": "...", "bbox": [[x, y], ...], "confidence": 0.93, "tag": null, "page": 0}, ...]}

One block per recognised text line, its polygon the four corners of the line's box in page-image
pixels. Errors go to standard error with a non-zero exit status. Standard library only; the page
rendering uses `pdftoppm` and the recognition the `tesseract` command.
"""
import argparse
import csv
import io
import json
import os
import shutil
import subprocess
import sys

PDF_DPI = "200"


class AdapterError(Exception):
    pass


def sniff(path):
    with open(path, "rb") as f:
        head = f.read(8)
    if head.startswith(b"%PDF"):
        return "pdf"
    if head.startswith(b"\x89PNG\r\n\x1a\n"):
        return "png"
    if head.startswith(b"\xff\xd8\xff"):
        return "jpg"
    raise AdapterError("unsupported file type (expected JPEG, PNG or PDF): " + os.path.basename(path))


def run(command):
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True)
    except OSError as e:
        raise AdapterError("cannot run %s: %s" % (command[0], e.strerror))
    if done.returncode != 0:
        message = done.stderr.decode("utf-8", "replace").strip()
        raise AdapterError("%s failed: %s" % (command[0], message or "exit status %d" % done.returncode))
    return done.stdout


def page_prefix(source, out_dir):
    """A file-name prefix for the pages that can never name the source copy."""
    prefix = "page"
    while os.path.basename(source).startswith(prefix):
        prefix = "ocr-" + prefix
    return os.path.join(out_dir, prefix)


def render_pages(source, out_dir):
    kind = sniff(source)
    prefix = page_prefix(source, out_dir)
    if kind != "pdf":
        target = "%s-0.%s" % (prefix, kind)
        shutil.copyfile(source, target)
        return [target]
    run(["pdftoppm", "-r", PDF_DPI, "-png", source, prefix])
    base = os.path.basename(prefix) + "-"
    pages = [n for n in os.listdir(out_dir) if n.startswith(base) and n.endswith(".png")]
    pages.sort(key=lambda n: int(n[len(base):-len(".png")]))
    if not pages:
        raise AdapterError("the PDF file has no pages")
    return [os.path.join(out_dir, n) for n in pages]


def recognise(image, page):
    """One block per text line from tesseract's TSV output."""
    tsv = run(["tesseract", image, "stdout", "tsv"]).decode("utf-8", "replace")
    lines = {}
    order = []
    for row in csv.DictReader(io.StringIO(tsv), delimiter="\t", quoting=csv.QUOTE_NONE):
        if row.get("level") != "5":
            continue
        text = (row.get("text") or "").strip()
        if not text:
            continue
        key = (row["block_num"], row["par_num"], row["line_num"])
        if key not in lines:
            lines[key] = {"words": [], "confs": [], "box": None}
            order.append(key)
        line = lines[key]
        left, top = int(row["left"]), int(row["top"])
        right, bottom = left + int(row["width"]), top + int(row["height"])
        line["words"].append(text)
        conf = float(row["conf"])
        if conf >= 0:
            line["confs"].append(conf)
        if line["box"] is None:
            line["box"] = [left, top, right, bottom]
        else:
            box = line["box"]
            line["box"] = [min(box[0], left), min(box[1], top), max(box[2], right), max(box[3], bottom)]
    blocks = []
    for key in order:
        line = lines[key]
        l, t, r, b = line["box"]
        confidence = sum(line["confs"]) / len(line["confs"]) / 100.0 if line["confs"] else 0.0
        blocks.append({
            "text": " ".join(line["words"]),
            "bbox": [[l, t], [r, t], [r, b], [l, b]],
            "confidence": round(confidence, 4),
            "tag": None,
            "page": page,
        })
    return blocks


def main(argv):
    parser = argparse.ArgumentParser(description="OCR adapter of Quorvel Vault")
    parser.add_argument("source")
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    source = os.path.abspath(args.source)
    out_dir = os.path.abspath(args.out)
    try:
        if not os.path.isdir(out_dir):
            raise AdapterError("output folder does not exist: " + out_dir)
        images = render_pages(source, out_dir)
        blocks = []
        for page, image in enumerate(images):
            blocks.extend(recognise(image, page))
    except (AdapterError, OSError) as e:
        print(str(e), file=sys.stderr)
        return 1
    json.dump({"images": images, "blocks": blocks}, sys.stdout, ensure_ascii=False)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
