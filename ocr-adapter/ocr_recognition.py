"""Reading a page image with Tesseract: its words, and the text lines built from them."""
import csv
import io

from ocr_process import run

# A word counts as read upright when Tesseract is at least this sure of it (0 to 100) ...
UPRIGHT_WORD_CONFIDENCE = 60
# ... and it has this many characters or more and its box is wider than tall.
UPRIGHT_WORD_LENGTH = 3


def read_words(image):
    """The words Tesseract finds in the image file, as TSV rows (dicts), in reading order."""
    tsv = run(["tesseract", image, "stdout", "tsv"]).decode("utf-8", "replace")
    words = []
    for row in csv.DictReader(io.StringIO(tsv), delimiter="\t", quoting=csv.QUOTE_NONE):
        if row.get("level") == "5" and (row.get("text") or "").strip():
            words.append(row)
    return words


def upright_word_count(words):
    """How many words were read confidently from a horizontal line, as on an upright page."""
    count = 0
    for row in words:
        if (float(row["conf"]) >= UPRIGHT_WORD_CONFIDENCE and len(row["text"].strip()) >= UPRIGHT_WORD_LENGTH
                and int(row["width"]) > int(row["height"])):
            count += 1
    return count


def looks_upright(words):
    """Whether the reading is that of an upright page: most words, and at least three, read well."""
    upright = upright_word_count(words)
    return upright >= 3 and upright * 5 >= len(words) * 3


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
