"""Reading a page image with Tesseract: its words, and the text lines built from them."""
import csv
import io

from ocr_process import run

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


def read_words(image):
    """The words Tesseract finds in the image file, as TSV rows (dicts), in reading order."""
    tsv = run(["tesseract", image, "stdout", "tsv"]).decode("utf-8", "replace")
    words = []
    for row in csv.DictReader(io.StringIO(tsv), delimiter="\t", quoting=csv.QUOTE_NONE):
        if row.get("level") == "5" and (row.get("text") or "").strip():
            words.append(row)
    return words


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
