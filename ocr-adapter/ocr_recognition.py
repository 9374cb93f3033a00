"""Reading a page image with Tesseract: its words, and the text lines built from them."""
import contextlib
import csv
import io
import os

from PIL import Image

from ocr_files import create, scratch_path
from ocr_process import AdapterError, OutOfMemory, run

# A word counts as read well when Tesseract is at least this sure of it (0 to 100) and it has this
# many characters or more: short words and single letters read "well" from garbage too.
WELL_READ_CONFIDENCE = 60
WELL_READ_LENGTH = 3
# A page reads upright when at least this share of its words are read well across the page: on the
# real pages of the tests (manuals, letters, forms, receipts) upright ones read 39 % to 93 % so,
# upside-down ones 21 % at most (and read down the page, those lying turned right read 37 % to 93 %
# so, those turned left 21 % at most) ...
UPRIGHT_SHARE = 0.3
# ... and surely upright at this share, which no page turned any other way comes near.
SURELY_UPRIGHT_SHARE = 0.5


# Tesseract refuses an image with a side longer than this ("Image too large").
TESSERACT_SIDE_LIMIT = 32767
# A page longer than that is read at the size that brings its longer side down to this.
READ_SIDE = 30000

# Tesseract's orientation detector is taken at its word at SURE_ORIENTATION or more; below, a sample
# of the page tells (ocr_sample.py), and where it cannot, the detector's turn at ORIENTATION_CONFIDENCE
# or more is checked by the page's reading, and under it the page's readings alone tell
# (ocr_orientation.py). Upright and turned real pages of the tests give 0.6 to 29: sparse pages (a
# passport, a receipt) 2 to 3, and sideways pages of a fixed-pitch font under 3, one taken for upright
# at 2.5.
ORIENTATION_CONFIDENCE = 2.0
SURE_ORIENTATION = 5.0
# JFIF density units: dots per inch, per centimetre.
JFIF_INCH, JFIF_CM = 1, 2


def file_dpi(image):
    """The resolution (x, y) in dots per inch that the opened image file itself gives, as Tesseract
    reads it (a JPEG's JFIF density, a PNG's pHYs), or None: not the 72 dpi that Pillow makes up
    for a JPEG that gives none."""
    dpi = image.info.get("dpi")
    if image.format in ("JPEG", "MPO"):
        unit = image.info.get("jfif_unit")
        density = image.info.get("jfif_density")
        if unit not in (JFIF_INCH, JFIF_CM) or not density:
            return None
        dpi = density if unit == JFIF_INCH else (density[0] * 2.54, density[1] * 2.54)
    try:
        return (float(dpi[0]), float(dpi[1])) if dpi and float(dpi[0]) >= 1 and float(dpi[1]) >= 1 else None
    except (TypeError, ValueError, IndexError):
        return None


def stored_dpi(image):
    """The resolution written in the image file, in whole dots per inch, or None."""
    try:
        with Image.open(image) as opened:
            dpi = file_dpi(opened)
    except (OSError, ValueError):
        return None
    return int(round(dpi[0])) if dpi else None


@contextlib.contextmanager
def readable(image):
    """(path, scale, dpi): the image file as Tesseract can take it, its size times `scale`, and the
    resolution to give Tesseract. A page with a side beyond Tesseract's limit (a long receipt, a
    scrolling screenshot) is read from a reduced scratch copy."""
    with Image.open(image) as opened:
        size = opened.size
    dpi = stored_dpi(image)
    if max(size) <= TESSERACT_SIDE_LIMIT:
        yield image, 1.0, dpi
        return
    scale = READ_SIDE / max(size)
    copy = scratch_path("reduced-" + os.path.basename(image) + ".png", image)
    with contextlib.closing(Image.open(image)) as opened:
        reduced = opened.resize((max(1, round(size[0] * scale)), max(1, round(size[1] * scale))),
                                Image.Resampling.LANCZOS)
    dpi = max(1, round(dpi * scale)) if dpi else None
    with create(copy) as f:
        reduced.save(f, "PNG", **({"dpi": (dpi, dpi)} if dpi else {}))
    del reduced
    try:
        yield copy, scale, dpi
    finally:
        os.remove(copy)


def dpi_option(dpi):
    return ["--dpi", str(dpi)] if dpi else []


def read_words(image):
    """The words Tesseract finds in the image file, as TSV rows (dicts), in reading order, their
    boxes in the file's own pixels."""
    with readable(image) as (path, scale, dpi):
        tsv = run(["tesseract", path, "stdout"] + dpi_option(dpi) + ["tsv"]).decode("utf-8", "replace")
    words = tsv_words(tsv)
    if scale != 1.0:
        for row in words:
            for key in ("left", "top", "width", "height"):
                row[key] = str(round(int(row[key]) / scale))
    return words


def tsv_words(tsv):
    """The rows of the words in Tesseract's TSV output (dicts), in reading order."""
    return [row for row in csv.DictReader(io.StringIO(tsv), delimiter="\t", quoting=csv.QUOTE_NONE)
            if row.get("level") == "5" and (row.get("text") or "").strip()]


def detected_turn(image):
    """(turn, sure): the degrees clockwise (0, 90, 180, 270) that turn the page upright, as
    Tesseract's orientation detector tells them, and whether it is sure enough to go without a
    check; (None, False) when it is unsure, finds too little text, or is not installed."""
    with readable(image) as (path, _, dpi):
        try:
            report = run(["tesseract", path, "stdout", "--psm", "0"] + dpi_option(dpi)).decode("utf-8", "replace")
        except OutOfMemory:
            raise
        except AdapterError:
            return None, False
    fields = {}
    for line in report.splitlines():
        key, _, value = line.partition(":")
        fields[key.strip()] = value.strip()
    try:
        turn, confidence = int(fields["Rotate"]), float(fields["Orientation confidence"])
    except (KeyError, ValueError):
        return None, False
    if turn not in (0, 90, 180, 270) or confidence < ORIENTATION_CONFIDENCE:
        return None, False
    return turn, confidence >= SURE_ORIENTATION


def long_enough(row):
    return len(row["text"].strip()) >= WELL_READ_LENGTH


def read_well(row):
    return float(row["conf"]) >= WELL_READ_CONFIDENCE and long_enough(row)


def across(row):
    return int(row["width"]) > int(row["height"])


def upright_word_count(words):
    """How many words were read well from a line across the page, as on an upright page."""
    return sum(1 for row in words if read_well(row) and across(row))


def reads_upright(words, share=UPRIGHT_SHARE):
    """Whether the reading is that of an upright page: at least three words, and `share` of them,
    read well across the page."""
    upright = upright_word_count(words)
    return upright >= 3 and upright >= share * len(words)


def reading_direction(words):
    """How the lines of the page run, by the boxes of the words read: "across" (upright or upside
    down), "down" (a good share read well from top to bottom: the page lies turned a quarter to the
    right), "up" (standing lines read badly: turned a quarter to the left, most likely); None when
    there are too few words to tell."""
    long_words = [row for row in words if long_enough(row)]
    if len(long_words) < 3:
        return None
    well_down = sum(1 for row in long_words if read_well(row) and not across(row))
    if well_down >= 3 and well_down >= UPRIGHT_SHARE * len(words) and well_down > upright_word_count(words):
        return "down"
    standing = sum(1 for row in long_words if not across(row))
    return "up" if standing * 2 > len(long_words) else "across"


def line_blocks(words, page):
    """One block per text line: its words joined by spaces, its box the union of theirs, its
    confidence their mean (0 to 1)."""
    lines = {}
    for row in words:
        key = (row["block_num"], row["par_num"], row["line_num"])
        line = lines.setdefault(key, {"words": [], "confs": [], "box": None})
        left, top = int(row["left"]), int(row["top"])
        right, bottom = left + int(row["width"]), top + int(row["height"])
        line["words"].append(row["text"].strip())
        conf = float(row["conf"])
        if conf >= 0:
            line["confs"].append(conf)
        box = line["box"]
        line["box"] = [left, top, right, bottom] if box is None else [
            min(box[0], left), min(box[1], top), max(box[2], right), max(box[3], bottom)]
    blocks = []
    for line in lines.values():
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
