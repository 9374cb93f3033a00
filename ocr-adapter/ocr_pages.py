"""The pages of an imported file: each stored as an image the right way up, and read.

A page is upright when the user sees its text the right way up: a photo's EXIF orientation is
applied first (the web view applies it too); then the page's reading tells whether it lies turned
(ocr_orientation.py tells how).
"""
import os
import shutil

from PIL import Image, ImageChops, ImageOps

from ocr_orientation import read_upright, save
from ocr_process import AdapterError, shown
from ocr_render import render_pdf_page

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


# The most pixels an image file may have: Tesseract holds about 13 bytes per pixel of the page it
# reads, and a larger page would take the adapter beyond 1.5 GiB. (A PDF page is rendered small
# enough instead, see ocr_render.py.) A larger JPEG, such as a photo from a phone's 108-megapixel
# camera, is decoded at a half, a quarter or an eighth of its size instead, which its format gives
# at no extra cost; other files that large are refused.
IMAGE_PIXEL_CAP = 80_000_000
# That cap is checked before decoding, and is lower than Pillow's own guard, which would only warn
# (on standard error, which the user sees) or fail with a message about attacks.
Image.MAX_IMAGE_PIXELS = None


def read_image(file):
    """The decoded image in a path or a file object, with `reduced` set when a JPEG too large to
    read whole was decoded at a smaller size; any other image too large to read is refused before
    it is decoded."""
    try:
        image = Image.open(file)
        width, height = image.size
        image.reduced = False
        if width * height > IMAGE_PIXEL_CAP and image.format == "JPEG":
            scale = 2
            while scale < 8 and (width // scale) * (height // scale) > IMAGE_PIXEL_CAP:
                scale *= 2
            image.draft(image.mode, (-(-width // scale), -(-height // scale)))
            image.reduced = image.size != (width, height)
        if image.size[0] * image.size[1] > IMAGE_PIXEL_CAP:
            image.close()
            raise AdapterError("the image is too large to read: %d x %d pixels (%.0f million), at most %d million" % (
                width, height, width * height / 1e6, IMAGE_PIXEL_CAP // 1_000_000))
        image.load()
        return image
    except (OSError, ValueError, Image.DecompressionBombError) as e:
        raise AdapterError("cannot read the page image: %s" % e)


def image_page(source, target, kind):
    """Stores a JPEG or PNG file as the page `target` and reads it: a copy of the file when no EXIF
    orientation turns it and it was read whole, else the image as read and as the tag shows it,
    with no tag left to turn it again."""
    with read_image(source) as image:
        if image.reduced or image.getexif().get(ORIENTATION_TAG, 1) in range(2, 9):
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
