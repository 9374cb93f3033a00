"""Turning a stored page upright.

Tesseract's orientation detector tells how the page lies, from the shapes of its letters: the page
is turned upright at once when it is sure, and read once. Where it is less sure (a sparse page,
little text, lines of a fixed-pitch font lying sideways) or not installed, a sample of the page read
each way tells, at a fraction of the cost of reading the page (ocr_sample.py), and the page is read
once too. Only where the sample tells nothing clearly (it holds no text, or too little) does the
page's reading decide, the page turned first as the detector says if it says anything:
read as it is stored, a page whose words read well in boxes wider than tall is upright. A page
lying turned a quarter to the right reads well too, but down the page, in boxes taller than wide;
turned the other way it reads as garbage in such boxes, and upside down as garbage in boxes wider
than tall. Only a page that does not read upright is turned and read again: an upside-down one
once, a sideways one either way (the likelier first, and the other too unless the first reads
surely upright, for the garbage read from a sparse page can look upright enough). The turn that
reads best is kept, the stored page replaced by it. A page that reads no words (a photo, a blank
page) stays as it is.
"""
import contextlib
import os

from PIL import Image

from ocr_files import create, scratch_path
from ocr_recognition import (SURELY_UPRIGHT_SHARE, detected_turn, file_dpi, read_words, reading_direction,
                             reads_upright, upright_word_count)
from ocr_sample import TURNS, sampled_turn

# The turns to try, likeliest first, by which way the lines of the first reading run. Lines that run
# across the page are upright or upside down; lines that stand are turned a quarter either way.
TURNS_TO_TRY = {
    "across": [180],
    "down": [270, 90],
    "up": [90, 270],
}


def read_upright(target, kind, reading=None):
    """The words of the stored page `target` (a "png" or "jpg" file), after turning it upright if it
    is not. `reading` is a lossless PNG copy of a page that had to be encoded as a JPEG once more:
    read instead of the page (its letters as decoded, before a second round of JPEG loss), and
    turned with it."""
    reading = reading or target
    turn, sure = detected_turn(reading)
    if not sure:
        sampled = sampled_turn(reading)
        if sampled is not None:
            turn, sure = sampled, True
    if turn:
        turn_page(target, kind, turn)
        if reading != target:
            turn_page(reading, "png", turn)
    words = read_words(reading)
    return words if sure else upright_reading(target, kind, words, reading)


def turn_page(path, kind, turn):
    """Replaces the stored page `path` by itself turned `turn` degrees clockwise."""
    turned = turned_path(path, turn)
    with contextlib.closing(Image.open(path)) as image:
        save(image.transpose(TURNS[turn]), turned, kind, image.info.get("icc_profile"), file_dpi(image))
    os.replace(turned, path)


def turned_path(target, turn):
    stem, extension = os.path.splitext(os.path.basename(target))
    return scratch_path("%s-turned-%d%s" % (stem, turn, extension), target)


def upright_reading(target, kind, words, reading=None):
    """The words of the stored page `target` whose reading as stored is `words`, after turning the
    page upright if it is not; the stored file is replaced by the upright page. The turns are read
    from `reading` (see read_upright) when given."""
    direction = reading_direction(words)
    if direction is None or (direction == "across" and reads_upright(words)):
        return words
    reading = reading or target
    reading_kind = kind if reading == target else "png"

    def turned(turn):
        return turned_path(reading, turn)

    best_words, best_turn = words, 0
    for turn in TURNS_TO_TRY[direction]:
        # The page is decoded for each turn, and let go before the turn is read.
        with contextlib.closing(Image.open(reading)) as image:
            save(image.transpose(TURNS[turn]), turned(turn), reading_kind, image.info.get("icc_profile"),
                 file_dpi(image))
        try:
            turned_words = read_words(turned(turn))
        except BaseException:
            os.remove(turned(turn))
            raise
        if upright_word_count(turned_words) > upright_word_count(best_words):
            if best_turn:
                os.remove(turned(best_turn))
            best_words, best_turn = turned_words, turn
        else:
            os.remove(turned(turn))
        if reads_upright(best_words, SURELY_UPRIGHT_SHARE):
            break
    if best_turn:
        os.replace(turned(best_turn), reading)
        if reading != target:
            turn_page(target, kind, best_turn)
    return best_words


def save(image, target, kind, icc_profile, dpi):
    """Writes the image into the new file `target`, with its resolution (dots per inch, a pair or a
    number) when it has one: Tesseract guesses a page's resolution otherwise, and a wrong guess loses
    letters."""
    if isinstance(dpi, (int, float)):
        dpi = (dpi, dpi)
    options = {"icc_profile": icc_profile}
    if dpi and dpi[0] and dpi[1]:
        options["dpi"] = (float(dpi[0]), float(dpi[1]))
    with create(target) as f:
        if kind == "jpg":
            image.save(f, "JPEG", quality=95, **options)
        else:
            image.save(f, "PNG", **options)
