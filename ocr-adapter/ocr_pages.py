"""The pages of an imported file: each stored as an image the right way up, and read.

A page is upright when the user sees its text the right way up: a photo's EXIF orientation is
applied first (the web view applies it too); then the page's reading tells whether it lies turned
(ocr_orientation.py tells how).
"""
import contextlib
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
    with no tag left to turn it again, and with its resolution. Tesseract reads a lossless grey or
    decoded copy instead where the page itself would cost too much (see reading_copy). No decoded
    image is held while Tesseract reads."""
    reading = None
    # Closed, not only left: Pillow lets go of the decoded pixels when the image is closed.
    with contextlib.closing(read_image(source)) as image:
        orientation = exif_orientation(image)
        dpi = file_dpi(image)
        transpose = EXIF_TRANSPOSES.get(orientation)
        if image.reduced and dpi:
            shrink = image.size[0] / image.full_width
            dpi = (dpi[0] * shrink, dpi[1] * shrink)
        if orientation in (5, 6, 7, 8) and dpi:
            dpi = (dpi[1], dpi[0])
        stored_as_is = not image.reduced and transpose is None
        if reading_copy(image, kind, stored_as_is):
            reading = scratch_path(os.path.splitext(os.path.basename(target))[0] + "-reading.png", target)
            save(turned(grey_for_reading(image), transpose), reading, "png", None, dpi)
        if stored_as_is:
            copy_new(source, target)
        else:
            save(turned(image, transpose), target, kind, image.info.get("icc_profile"), dpi)
    try:
        return read_upright(target, kind, reading)
    finally:
        if reading is not None:
            os.remove(reading)


# Tesseract holds about 13 bytes per pixel of a page in colour, and 4 of one in grey: a colour image
# with more pixels than the largest PDF page is read from a grey copy (its stored page keeps its
# colours), so that the largest images read (80 million pixels) stay within the memory budget.
GREY_READING_PIXELS = 20_000_000
# The modes of a colour image, or of one with transparency, that a grey copy loses nothing of to read
# (a 16-bit grey image would lose its depth).
COLOUR_MODES = ("RGB", "RGBA", "LA", "P")


def large_colour(image):
    return image.mode in COLOUR_MODES and image.size[0] * image.size[1] > GREY_READING_PIXELS


def reading_copy(image, kind, stored_as_is):
    """Whether Tesseract reads a copy of the page rather than the page: a large colour page, and a
    JPEG page encoded once more (read from its pixels as decoded, before a second round of loss)."""
    return large_colour(image) or (kind == "jpg" and not stored_as_is)


def grey_for_reading(image):
    """The image as Tesseract reads it, in 8-bit grey when it is a large colour image (what is
    transparent laid on white, as Tesseract lays it), else as it is."""
    if not large_colour(image):
        return image
    if image.mode == "P" and "transparency" in image.info:
        image = image.convert("RGBA")
    grey = image.convert("L")
    if "A" not in image.getbands():
        return grey
    return Image.composite(grey, Image.new("L", image.size, 255), image.getchannel("A"))


def turned(image, transpose):
    return image.transpose(transpose) if transpose is not None else image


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
        with contextlib.closing(read_image(rendered)) as image:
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
