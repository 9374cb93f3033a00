"""The pages of an imported file: each stored as an image the right way up, and read.

A page is upright when the user sees its text the right way up: a photo's EXIF orientation is
applied first (the web view applies it too); then the page's reading tells whether it lies turned
(ocr_orientation.py tells how).
"""
import io
import os
import shutil

from PIL import Image, ImageChops, ImageOps

from ocr_orientation import read_upright, save
from ocr_process import AdapterError, run, shown

PDF_DPI = "200"

ORIENTATION_TAG = 0x0112  # EXIF Orientation: 1 upright, 2 to 8 mirrored and/or turned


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


def pdf_page_areas(source):
    """The area of each page of a PDF file, in square points, in page order."""
    info = run(["pdfinfo", "-f", "1", "-l", str(2 ** 31 - 1), source]).decode("utf-8", "replace")
    count = None
    areas = {}
    for line in info.splitlines():
        key, _, value = line.partition(":")
        words = key.split()
        if words == ["Pages"]:
            count = int(value)
        elif len(words) == 3 and words[0] == "Page" and words[2] == "size":
            width, _, height = value.split()[:3]
            areas[int(words[1])] = float(width) * float(height)
    if count is None:
        raise AdapterError("pdfinfo did not tell the number of pages")
    return [areas.get(n + 1, 0.0) for n in range(count)]


def read_image(file):
    """The decoded image in a path or a file object."""
    try:
        image = Image.open(file)
        image.load()
        return image
    except (OSError, ValueError, Image.DecompressionBombError) as e:
        raise AdapterError("cannot read the page image: %s" % e)


def image_page(source, target, kind):
    """Stores a JPEG or PNG file as the page `target` and reads it: a copy of the file when no EXIF
    orientation turns it, else the image as the tag shows it, with no tag left to turn it again."""
    with read_image(source) as image:
        if image.getexif().get(ORIENTATION_TAG, 1) in range(2, 9):
            save(ImageOps.exif_transpose(image), target, kind, image.info.get("icc_profile"))
        else:
            shutil.copyfile(source, target)
    return read_upright(target, kind)


def pdf_page(source, targets, page):
    """Renders one page (0-based) of a PDF, stores it as the PNG file `targets[page]` and reads it."""
    target = targets[page]
    number = str(page + 1)
    pixels = run(["pdftoppm", "-r", PDF_DPI, "-f", number, "-l", number, "-singlefile", source])
    with read_image(io.BytesIO(pixels)) as image:
        save(grey_if_grey(image), target, "png", None)
    return read_upright(target, "png")


def grey_if_grey(image):
    """The image as 8-bit grey when that loses nothing: half the file, and faster to read."""
    if image.mode != "RGB":
        return image
    red, green, blue = image.split()
    if ImageChops.difference(red, green).getbbox() or ImageChops.difference(green, blue).getbbox():
        return image
    return red
