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
import contextlib
import functools
import json
import os
import sys

from PIL import Image

from ocr_files import make_scratch, remove_scratch
from ocr_pages import image_page, pdf_page, sniff
from ocr_process import AdapterError, OutOfMemory, Stopped, end_children, run_pages, shown, stop_on_signals
from ocr_recognition import line_blocks
from ocr_budget import pixels_in_flight, shares
from ocr_render import (page_images, page_pixels, pdf_pages, render_dpi,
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
            raise AdapterError("The PDF has no pages")
        images = ["%s-%d.png" % (prefix, number) for number in range(len(pages))]
        drawn = page_images(source)
        plans = [scan_plan(source, number, page, render_dpi(page), drawn.get(number))
                 for number, page in enumerate(pages)]
        pixels = [page_pixels(page, dpi) for page, (dpi, _) in zip(pages, plans)]
        # The biggest pages first, so that no big page is left to run alone at the end.
        start_order = sorted(range(len(pages)), key=lambda number: -pixels[number])
        budget = pixels_in_flight()
        per_page = run_pages(len(pages), functools.partial(pdf_page_blocks, source), start_order,
                             sizes=pixels, budget=budget,
                             arguments=[(image, page) + plan + (size, budget)
                                        for image, page, plan, size in zip(images, pages, plans, pixels)])
    else:
        images = ["%s-0.%s" % (prefix, kind)]
        with memory_for_page(0), shares(image_pixels(source), pixels_in_flight()):
            per_page = [line_blocks(image_page(source, images[0], kind), 0)]
    blocks = [block for page_blocks in per_page for block in page_blocks]
    return [output_path(image) for image in images], blocks


def pdf_page_blocks(source, number, plan):
    """A worker's task: renders, stores and reads one page of a PDF file, and gives back its text
    lines (smaller than the words they are made of, on their way back to the adapter)."""
    target, page, dpi, scan, pixels, budget = plan
    with memory_for_page(number), shares(pixels, budget):
        return line_blocks(pdf_page(source, target, number, page, dpi, scan), number)


@contextlib.contextmanager
def memory_for_page(number):
    """Says which page ran out of memory, whichever step did."""
    try:
        yield
    except (MemoryError, OutOfMemory):
        raise AdapterError("Not enough memory to read page %d" % (number + 1))


def image_pixels(source):
    """The pixels of an image file, from its header (0 when it cannot be told: read_image tells why)."""
    try:
        with Image.open(source) as image:
            return image.size[0] * image.size[1]
    except (OSError, ValueError):
        return 0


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
    stop_on_signals()
    try:
        if not os.path.isdir(out_dir):
            raise AdapterError("output folder does not exist: " + shown(out_dir))
        make_scratch(out_dir)
        images, blocks = import_pages(source, out_dir)
    except (AdapterError, OSError) as e:
        write_utf8(sys.stderr, "%s\n" % e)
        return 1
    except MemoryError:
        write_utf8(sys.stderr, "Not enough memory to read the file\n")
        return 1
    except Stopped:
        end_children()
        write_utf8(sys.stderr, "The import was stopped\n")
        return 143
    except Exception as e:  # a fault of the adapter: still one sentence, not a traceback
        write_utf8(sys.stderr, "The file could not be read: %s\n" % (str(e).splitlines() or [type(e).__name__])[0])
        return 1
    finally:
        remove_scratch()
    write_utf8(sys.stdout, json.dumps({"images": images, "blocks": blocks}, ensure_ascii=False) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
