"""The pages of an imported file: each stored as an image the right way up, and read.

A page is upright when the user sees its text the right way up: a photo's EXIF orientation is
applied first (the web view applies it too); then the page's reading tells whether it lies turned
(ocr_orientation.py tells how).
"""
import os

from PIL import Image, ImageChops

from ocr_files import copy_new, scratch_path
from ocr_orientation import read_upright, save
from ocr_process import AdapterError, shown
from ocr_recognition import file_dpi
from ocr_render import drawn_over, render_pdf_page, rendered_dpi

ORIENTATION_TAG = 0x0112  # EXIF Orientation: 1 upright, 2 to 8 mirrored and/or turned
# What undoes each EXIF orientation, as a Pillow transpose.
EXIF_TRANSPOSES = {
    2: Image.Transpose.FLIP_LEFT_RIGHT,
    3: Image.Transpose.ROTATE_180,
    4: Image.Transpose.FLIP_TOP_BOTTOM,
    5: Image.Transpose.TRANSPOSE,
    6: Image.Transpose.ROTATE_270,
    7: Image.Transpose.TRANSVERSE,
    8: Image.Transpose.ROTATE_90,
}
# JPEG files as Pillow names them: a phone's photo with a second image in it (its depth map, a
# preview) is an "MPO" file, read as its first image like any other JPEG.
JPEG_FORMATS = ("JPEG", "MPO")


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
        image.full_width = width
        if width * height > IMAGE_PIXEL_CAP and image.format in JPEG_FORMATS:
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


def exif_orientation(image):
    """The image's EXIF orientation, 1 (as stored) when it has none or its EXIF block cannot be
    read: viewers show such an image as stored too."""
    try:
        orientation = image.getexif().get(ORIENTATION_TAG, 1)
    except Exception:  # a damaged block raises whatever its parser meets (SyntaxError, struct.error...)
        return 1
    return orientation if orientation in EXIF_TRANSPOSES else 1


def image_page(source, target, kind):
    """Stores a JPEG or PNG file as the page `target` and reads it: a copy of the file when no EXIF
    orientation turns it and it was read whole, else the image as read and as the tag shows it,
    with no tag left to turn it again, and with its resolution (a JPEG so stored is read from the
    pixels as decoded, not as encoded once more)."""
    with read_image(source) as image:
        orientation = exif_orientation(image)
        if image.reduced or orientation != 1:
            dpi = file_dpi(image)
            if image.reduced and dpi:
                shrink = image.size[0] / image.full_width
                dpi = (dpi[0] * shrink, dpi[1] * shrink)
            upright = image.transpose(EXIF_TRANSPOSES[orientation]) if orientation != 1 else image
            if orientation in (5, 6, 7, 8) and dpi:
                dpi = (dpi[1], dpi[0])
            save(upright, target, kind, image.info.get("icc_profile"), dpi)
            if kind == "jpg":
                reading = scratch_path(os.path.splitext(os.path.basename(target))[0] + "-reading.png", target)
                save(upright, reading, "png", None, dpi)
                try:
                    return read_upright(target, kind, reading)
                finally:
                    os.remove(reading)
        else:
            copy_new(source, target)
    return read_upright(target, kind)


def pdf_page(source, target, number, page, dpi, size=None):
    """Renders page `number` (0-based) of a PDF at `dpi` (or at `size`, see render_pdf_page, when
    nothing but the scan's image is drawn on it), stores
    it as the PNG file `target`, with the resolution it was rendered at, and reads it. The rendering
    goes through a scratch file."""
    prefix = scratch_path(os.path.splitext(os.path.basename(target))[0] + "-rendered", target)
    if size is not None and drawn_over(source, number):
        size = None  # its text is drawn over the image as paths: not a scan, and read as print is
    rendered = render_pdf_page(source, number, page, dpi, prefix, size)
    try:
        with read_image(rendered) as image:
            save(grey_if_grey(image), target, "png", None, rendered_dpi(page, dpi, image.size))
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
