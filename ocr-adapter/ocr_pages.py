"""The pages of an imported file: each stored as an image the right way up, and read.

A page is upright when the user sees its text the right way up: a photo's EXIF orientation is
applied first (the web view applies it too); then, when the page's reading does not look like that
of an upright page, Tesseract's orientation detection may turn it, and the turned page replaces it
when it reads better. The check comes first because most pages are upright and detection costs
about as much as reading a sparse page.
"""
import io
import os
import shutil

from PIL import Image, ImageChops, ImageOps

from ocr_process import AdapterError, run, shown
from ocr_recognition import looks_upright, read_words, upright_word_count
from ocr_render import render_pdf_page

ORIENTATION_TAG = 0x0112  # EXIF Orientation: 1 upright, 2 to 8 mirrored and/or turned

# Orientation detection reads a grey copy no longer than this on its longer side: enough for the
# letters of a page (at half this size small print is misread), and cheaper than the whole page.
OSD_MAX_SIDE = 2000
# Below this confidence the detected orientation is not trusted and the page is kept as it is.
OSD_MIN_CONFIDENCE = 1.5
# Tesseract's "Rotate" (degrees clockwise that make the page upright) as a Pillow transpose.
TURNS = {90: Image.Transpose.ROTATE_270, 180: Image.Transpose.ROTATE_180, 270: Image.Transpose.ROTATE_90}


def sniff(path):
    """"pdf", "png" or "jpg", from the file's first bytes."""
    with open(path, "rb") as f:
        head = f.read(8)
    if head.startswith(b"%PDF"):
        return "pdf"
    if head.startswith(b"\x89PNG\r\n\x1a\n"):
        return "png"
    if head.startswith(b"\xff\xd8\xff"):
        return "jpg"
    raise AdapterError("unsupported file type (expected JPEG, PNG or PDF): " + shown(os.path.basename(path)))


# The most pixels an image file may have: Tesseract holds about 13 bytes per pixel of the page it
# reads, and a larger page would take the adapter beyond 1.5 GiB. (A PDF page is rendered small
# enough instead, see ocr_render.py.)
IMAGE_PIXEL_CAP = 80_000_000
# That cap is checked before decoding, and is lower than Pillow's own guard, which would only warn
# (on standard error, which the user sees) or fail with a message about attacks.
Image.MAX_IMAGE_PIXELS = None


def read_image(file):
    """The decoded image in a path or a file object; one too large to read is refused before it is
    decoded."""
    try:
        image = Image.open(file)
        width, height = image.size
        if width * height > IMAGE_PIXEL_CAP:
            image.close()
            raise AdapterError("the image is too large to read: %d x %d pixels (%.0f million), at most %d million" % (
                width, height, width * height / 1e6, IMAGE_PIXEL_CAP // 1_000_000))
        image.load()
        return image
    except (OSError, ValueError, Image.DecompressionBombError) as e:
        raise AdapterError("cannot read the page image: %s" % e)


def save(image, target, kind, icc_profile):
    if kind == "jpg":
        image.save(target, "JPEG", quality=95, icc_profile=icc_profile)
    else:
        image.save(target, "PNG", icc_profile=icc_profile)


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


def read_upright(target, kind):
    """The words of the stored page `target`, after turning it upright if it is not."""
    words = read_words(target)
    if looks_upright(words):
        return words
    with read_image(target) as image:
        turn = detected_turn(image)
        if not turn:
            return words
        stem, extension = os.path.splitext(target)
        candidate = stem + "-turned" + extension
        save(image.transpose(TURNS[turn]), candidate, kind, image.info.get("icc_profile"))
    turned_words = read_words(candidate)
    if upright_word_count(turned_words) > upright_word_count(words):
        os.replace(candidate, target)
        return turned_words
    os.remove(candidate)
    return words


def image_page(source, target, kind):
    """Stores a JPEG or PNG file as the page `target` and reads it: a copy of the file when no EXIF
    orientation turns it, else the image as the tag shows it, with no tag left to turn it again."""
    with read_image(source) as image:
        if image.getexif().get(ORIENTATION_TAG, 1) in range(2, 9):
            save(ImageOps.exif_transpose(image), target, kind, image.info.get("icc_profile"))
        else:
            shutil.copyfile(source, target)
    return read_upright(target, kind)


def pdf_page(source, target, number, page, dpi, size=None):
    """Renders page `number` (0-based) of a PDF at `dpi` (or at `size`, see render_pdf_page), stores
    it as the PNG file `target` and reads it. The rendering goes through a scratch file beside the
    target."""
    rendered = render_pdf_page(source, number, page, dpi, os.path.splitext(target)[0] + "-rendered", size)
    try:
        with read_image(rendered) as image:
            save(grey_if_grey(image), target, "png", None)
    finally:
        os.remove(rendered)
    return read_upright(target, "png")


def grey_if_grey(image):
    """The image as 8-bit grey when that loses nothing: half the file, and faster to read."""
    if image.mode != "RGB":
        return image
    red, green, blue = image.split()
    if ImageChops.difference(red, green).getbbox() or ImageChops.difference(green, blue).getbbox():
        return image
    return red
