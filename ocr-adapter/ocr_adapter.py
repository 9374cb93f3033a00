#!/usr/bin/env python3
"""OCR adapter of Quorvel Vault.

Usage: ocr_adapter.py SOURCE --out FOLDER

Writes one image per page of SOURCE (a JPEG, PNG or PDF file) into FOLDER and prints one JSON
document, UTF-8 encoded whatever the locale, on standard output:

    {"images": ["/abs/page-0.png", ...],
     "blocks": [{"text": "...", "bbox": [[x, y], ...], "confidence": 0.93, "tag": null, "page": 0}, ...]}

One block per recognised text line, its polygon the four corners of the line's box in page-image
pixels. Every stored page is the right way up: a photo's EXIF orientation is applied, and a page
that Tesseract's orientation detection finds sideways or upside down is turned before it is stored
and recognised, so the boxes fit the image the user sees. Pages are rendered (`pdftoppm`) and
recognised (`tesseract`) in parallel, one single-threaded process per page and as many at once as
there are cores; the output keeps page order. Errors go to standard error with a non-zero exit
status; when several pages fail, the first of them in page order gives the error.
"""
import argparse
import concurrent.futures
import csv
import io
import json
import os
import shutil
import subprocess
import sys

from PIL import Image, ImageOps

PDF_DPI = "200"

# Orientation detection reads a grey copy no longer than this on its longer side: enough for the
# letters of a page, and much cheaper than the full-resolution page.
OSD_MAX_SIDE = 2000
# Below this confidence the detected orientation is not trusted and the page is kept as it is.
OSD_MIN_CONFIDENCE = 1.5
# Tesseract's "Rotate" (degrees clockwise that make the page upright) as a Pillow transpose.
TURNS = {90: Image.Transpose.ROTATE_270, 180: Image.Transpose.ROTATE_180, 270: Image.Transpose.ROTATE_90}

ORIENTATION_TAG = 0x0112  # EXIF Orientation: 1 upright, 2 to 8 mirrored and/or turned

# One recognition thread per process: pages run side by side instead, and a process's own thread
# team would only compete with its neighbours for the same cores.
CHILD_ENV = dict(os.environ, OMP_THREAD_LIMIT="1")


class AdapterError(Exception):
    pass


def shown(path):
    """A path as text for the output: its bytes read as UTF-8, whatever the locale decoded."""
    return os.fsencode(path).decode("utf-8", "replace")


def output_path(path):
    try:
        return os.fsencode(path).decode("utf-8")
    except UnicodeDecodeError:
        raise AdapterError("the page path is not UTF-8 text: " + shown(path))


def sniff(path):
    with open(path, "rb") as f:
        head = f.read(8)
    if head.startswith(b"%PDF"):
        return "pdf"
    if head.startswith(b"\x89PNG\r\n\x1a\n"):
        return "png"
    if head.startswith(b"\xff\xd8\xff"):
        return "jpg"
    raise AdapterError("unsupported file type (expected JPEG, PNG or PDF): " + shown(os.path.basename(path)))


def run(command, feed=b""):
    """The command's standard output; `feed` is its whole standard input."""
    try:
        done = subprocess.run(command, input=feed, capture_output=True, env=CHILD_ENV)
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


def pdf_page_count(source):
    info = run(["pdfinfo", source]).decode("utf-8", "replace")
    for line in info.splitlines():
        key, _, value = line.partition(":")
        if key.strip() == "Pages":
            return int(value.strip())
    raise AdapterError("pdfinfo did not tell the number of pages")


def render_pdf_page(source, page, target):
    """Renders one page (0-based) of a PDF into the PNG file `target`."""
    number = str(page + 1)
    run(["pdftoppm", "-r", PDF_DPI, "-png", "-f", number, "-l", number, "-singlefile", source,
         target[:-len(".png")]])


def detected_turn(image):
    """Degrees clockwise that turn the page upright, or 0 when it is upright or nobody can tell."""
    grey = image.convert("L")
    factor = -(-max(grey.size) // OSD_MAX_SIDE)
    if factor > 1:
        grey = grey.reduce(factor)
    pgm = io.BytesIO()
    grey.save(pgm, "PPM")
    try:
        report = run(["tesseract", "stdin", "stdout", "--psm", "0"], feed=pgm.getvalue())
    except AdapterError:
        return 0  # too few letters to tell, say: the page stays as it is
    found = {}
    for line in report.decode("utf-8", "replace").splitlines():
        key, _, value = line.partition(":")
        found[key.strip()] = value.strip().replace(",", ".")
    try:
        turn = int(found.get("Rotate", "0"))
        confidence = float(found.get("Orientation confidence", "0"))
    except ValueError:
        return 0
    return turn if turn in TURNS and confidence >= OSD_MIN_CONFIDENCE else 0


def store_upright(image_file, target, kind):
    """Writes the page at `target` the right way up: the file's own bytes when it already is."""
    try:
        with Image.open(image_file) as image:
            turned = image.getexif().get(ORIENTATION_TAG, 1) in range(2, 9)
            upright = ImageOps.exif_transpose(image)
            turn = detected_turn(upright)
            if turn:
                upright = upright.transpose(TURNS[turn])
                turned = True
            if turned:
                icc = image.info.get("icc_profile")
                if kind == "jpg":
                    upright.save(target, "JPEG", quality=95, icc_profile=icc)
                else:
                    upright.save(target, "PNG", icc_profile=icc)
                return
    except (OSError, ValueError, Image.DecompressionBombError) as e:
        raise AdapterError("cannot read the page image: %s" % e)
    if image_file != target:
        shutil.copyfile(image_file, target)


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


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def run_pages(count, job):
    """job(page) for pages 0..count-1, as many at once as there are cores; the results in page order.

    At the first failure the pages not yet started are dropped; the error raised is that of the
    first failing page in page order.
    """
    if count == 0:
        return []
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(count, cores())) as pool:
        futures = [pool.submit(job, page) for page in range(count)]
        concurrent.futures.wait(futures, return_when=concurrent.futures.FIRST_EXCEPTION)
        if any(f.done() and f.exception() is not None for f in futures):
            for f in futures:
                f.cancel()
        concurrent.futures.wait(futures)
    for f in futures:
        if not f.cancelled() and f.exception() is not None:
            raise f.exception()
    return [f.result() for f in futures]


def import_pages(source, out_dir):
    """(images, blocks) of every page of the source file."""
    kind = sniff(source)
    prefix = page_prefix(source, out_dir)
    if kind == "pdf":
        count = pdf_page_count(source)
        if count < 1:
            raise AdapterError("the PDF file has no pages")
        stored_kind = "png"
    else:
        count = 1
        stored_kind = kind

    def page_job(page):
        image = "%s-%d.%s" % (prefix, page, stored_kind)
        if kind == "pdf":
            render_pdf_page(source, page, image)
            store_upright(image, image, stored_kind)
        else:
            store_upright(source, image, stored_kind)
        return image, recognise(image, page)

    pages = run_pages(count, page_job)
    images = [output_path(image) for image, _ in pages]
    blocks = [block for _, page_blocks in pages for block in page_blocks]
    return images, blocks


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
