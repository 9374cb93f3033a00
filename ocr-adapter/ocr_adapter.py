#!/usr/bin/env python3
"""OCR adapter of Quorvel Vault.

Usage: ocr_adapter.py SOURCE --out FOLDER

Writes one image per page of SOURCE (a JPEG, PNG or PDF file) into FOLDER and prints one JSON
document, UTF-8 encoded whatever the locale, on standard output:

    {"images": ["/abs/page-0.png", ...],
     "blocks": [{"text": "...", "bbox": [[x, y], ...], "confidence": 0.93, "tag": null, "page": 0}, ...]}

One block per recognised text line, its polygon the four corners of the line's box in page-image
pixels. Every stored page is the right way up (ocr_pages.py tells how), so the boxes fit the image
the user sees. Pages are rendered (`pdftoppm`; large pages at a lower resolution, scanned pages at
their image's own, see ocr_render.py) and read (`tesseract`) side by side, one single-threaded
worker per page and as many at once as there are cores and as fit in the memory budget; the output
keeps page order. Errors go to standard error with a non-zero exit status; when several pages
fail, the first of them in page order gives the error.
"""
import argparse
import functools
import json
import os
import sys

from ocr_pages import image_page, pdf_page, sniff
from ocr_process import AdapterError, run_pages, shown
from ocr_recognition import line_blocks
from ocr_render import (has_visible_text, page_images, page_pixels, pdf_pages, pixels_in_flight, render_dpi,
                        scan_plan)


def page_prefix(source, out_dir):
    """A file-name prefix for the pages that can never name the source copy."""
    prefix = "page"
    while os.path.basename(source).startswith(prefix):
        prefix = "ocr-" + prefix
    return os.path.join(out_dir, prefix)


def output_path(path):
    try:
        return os.fsencode(path).decode("utf-8")
    except UnicodeDecodeError:
        raise AdapterError("the page path is not UTF-8 text: " + shown(path))


def import_pages(source, out_dir):
    """(images, blocks) of every page of the source file."""
    kind = sniff(source)
    prefix = page_prefix(source, out_dir)
    if kind == "pdf":
        pages = pdf_pages(source)
        if not pages:
            raise AdapterError("the PDF file has no pages")
        images = ["%s-%d.png" % (prefix, number) for number in range(len(pages))]
        drawn = page_images(source)
        plans = [scan_plan(page, render_dpi(page), drawn.get(number)) for number, page in enumerate(pages)]
        pixels = [page_pixels(page, dpi) for page, (dpi, _) in zip(pages, plans)]
        # The biggest pages first, so that no big page is left to run alone at the end.
        start_order = sorted(range(len(pages)), key=lambda number: -pixels[number])
        per_page = run_pages(len(pages), functools.partial(pdf_page_blocks, source), start_order,
                             sizes=pixels, budget=pixels_in_flight(),
                             arguments=[(image, page) + plan for image, page, plan in zip(images, pages, plans)])
    else:
        images = ["%s-0.%s" % (prefix, kind)]
        per_page = [line_blocks(image_page(source, images[0], kind), 0)]
    blocks = [block for page_blocks in per_page for block in page_blocks]
    return [output_path(image) for image in images], blocks


def pdf_page_blocks(source, number, plan):
    """A worker's task: renders, stores and reads one page of a PDF file, and gives back its text
    lines (smaller than the words they are made of, on their way back to the adapter)."""
    target, page, dpi, scan = plan
    if scan and has_visible_text(source, number):
        scan = None  # printed text over the image: rendered at the higher resolution
    return line_blocks(pdf_page(source, target, number, page, dpi, scan), number)


def write_utf8(stream, text):
    stream.buffer.write(text.encode("utf-8", "backslashreplace"))
    stream.flush()


def main(argv):
    parser = argparse.ArgumentParser(description="OCR adapter of Quorvel Vault")
    parser.add_argument("source")
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    source = os.path.abspath(args.source)
    out_dir = os.path.abspath(args.out)
    try:
        if not os.path.isdir(out_dir):
            raise AdapterError("output folder does not exist: " + shown(out_dir))
        images, blocks = import_pages(source, out_dir)
    except (AdapterError, OSError) as e:
        write_utf8(sys.stderr, "%s\n" % e)
        return 1
    write_utf8(sys.stdout, json.dumps({"images": images, "blocks": blocks}, ensure_ascii=False) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
