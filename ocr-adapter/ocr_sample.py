"""Telling how a page lies from a small sample of it, where Tesseract's orientation detector is unsure.

Reading a whole page costs as much as the detector itself, so a page the detector cannot tell is not
read whole in each way it may lie: one square of it, where its lines are densest, is read turned
each of the four ways, in one run of Tesseract (a four-page image), and the turn whose reading has
clearly the most words read well across the page is the page's. Only then is the page read whole,
once. A square is the same shape whichever way the page lies, and holds a dozen lines of text.
"""
import contextlib
import os

from PIL import Image, ImageFilter, ImageStat

from ocr_files import create, scratch_path
from ocr_process import AdapterError, OutOfMemory, run
from ocr_recognition import file_dpi, tsv_words, upright_word_count

# Degrees clockwise that turn the page upright, as a Pillow transpose (Pillow turns counter-clockwise).
TURNS = {90: Image.Transpose.ROTATE_270, 180: Image.Transpose.ROTATE_180, 270: Image.Transpose.ROTATE_90}
SAMPLE_TURNS = [0, 90, 180, 270]

# The square's side: a quarter of the page's shorter side (two inches of a letter page), within these
# bounds in pixels (a dozen lines of text at 600 dpi at most).
SAMPLE_SIDE_SHARE = 4
MIN_SAMPLE_SIDE = 200
MAX_SAMPLE_SIDE = 800
# The square is looked for on a copy this many times smaller, in steps of a quarter of its side.
SEARCH_REDUCTION = 8
# A square darker than this (a photo, a black bar) is no text to read.
MOST_INK = 0.4
# The turn is taken from the sample when its reading has this many words read well across the page
# at least, and this many times as many as any other turn's: a page lying any other way reads a few
# such words from its garbage, and one word too many tells nothing.
SAMPLE_WORDS = 3
SAMPLE_LEAD = 2


def sampled_turn(path):
    """The degrees clockwise (0, 90, 180, 270) that turn the page in the image file `path` upright, as
    a sample of it tells, or None when the sample does not tell clearly (no text in it, or too little)."""
    stem = os.path.splitext(os.path.basename(path))[0]
    sample = scratch_path(stem + "-sample.tif", path)
    with contextlib.closing(Image.open(path)) as image:
        dpi = file_dpi(image)
        square = dense_square(image)
        tile = image.crop(square).convert("L")
    pages = [tile.transpose(TURNS[turn]) if turn else tile for turn in SAMPLE_TURNS]
    try:
        with create(sample, readable=True) as f:  # a many-page TIFF is written going back over it
            pages[0].save(f, "TIFF", save_all=True, append_images=pages[1:])
        # Inverted text (light on dark) is no sign of how a page lies: not looked for.
        tsv = run(["tesseract", sample, "stdout"] + (["--dpi", str(round(dpi[0]))] if dpi else []) +
                  ["-c", "tessedit_do_invert=0", "tsv"])
    except OutOfMemory:
        raise
    except AdapterError:
        return None  # the page's readings tell instead
    finally:
        if os.path.exists(sample):
            os.remove(sample)
    words = tsv_words(tsv.decode("utf-8", "replace"))
    counts = [upright_word_count([row for row in words if row.get("page_num") == str(number + 1)])
              for number in range(len(SAMPLE_TURNS))]
    best = max(range(len(counts)), key=lambda number: counts[number])
    others = max(count for number, count in enumerate(counts) if number != best)
    if counts[best] < SAMPLE_WORDS or counts[best] < SAMPLE_LEAD * others:
        return None
    return SAMPLE_TURNS[best]


def dense_square(image):
    """The box (left, top, right, bottom) of the square of the image where its lines are densest: the
    most edges, in a square not dark all over."""
    width, height = image.size
    side = min(width, height, max(MIN_SAMPLE_SIDE, min(MAX_SAMPLE_SIDE, min(width, height) // SAMPLE_SIDE_SHARE)))
    small = image if image.mode in ("L", "LA", "RGB", "RGBA") else image.convert("L")
    if min(width, height) >= 16 * SEARCH_REDUCTION:
        small = small.reduce(SEARCH_REDUCTION)  # before any other copy: a poster is reduced, not copied
    small = small.convert("L")
    scale = width / small.size[0]
    edges = small.filter(ImageFilter.FIND_EDGES)
    span = max(1, round(side / scale))
    step = max(1, span // 4)
    best = None
    for top in range(0, max(1, small.size[1] - span + 1), step):
        for left in range(0, max(1, small.size[0] - span + 1), step):
            box = (left, top, left + span, top + span)
            if 1 - ImageStat.Stat(small.crop(box)).mean[0] / 255 > MOST_INK:
                continue
            density = ImageStat.Stat(edges.crop(box)).mean[0]
            if best is None or density > best[0]:
                best = (density, box)
    left, top = (round(best[1][0] * scale), round(best[1][1] * scale)) if best else (0, 0)
    left, top = min(left, width - side), min(top, height - side)
    return (left, top, left + side, top + side)
