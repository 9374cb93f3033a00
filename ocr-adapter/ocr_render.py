"""Rendering the pages of a PDF file: at what resolution, and into which file.

A page is rendered at 200 dpi unless that would make it too big to hold: a larger page is rendered
at the resolution that brings it down to PAGE_PIXEL_CAP pixels (and no side beyond MAX_SIDE), so
that the memory a page needs is bounded whatever size the PDF gives it (a PDF page may be as large
as 200 x 200 inches). The rendering goes straight into a file in the output folder, never through
a pipe into this process.
"""
import collections
import math
import os

from PIL import Image

from ocr_process import AdapterError, run

PDF_DPI = 200.0
POINTS_PER_INCH = 72.0
# 20 million pixels: a letter or A4 page at 200 dpi is 3.7 million, a 17.7 x 25 inch page 17.8.
PAGE_PIXEL_CAP = 20_000_000
# Tesseract refuses an image with a side of 32768 pixels or more.
MAX_SIDE = 30_000

# A page as pdfinfo gives it: its size in points and the turn (0, 90, 180, 270) it is shown with.
PdfPage = collections.namedtuple("PdfPage", "width height rotation")


def pdf_pages(source):
    """Every page of a PDF file, in page order."""
    info = run(["pdfinfo", "-f", "1", "-l", str(2 ** 31 - 1), source]).decode("utf-8", "replace")
    count = None
    sizes = {}
    rotations = {}
    for line in info.splitlines():
        key, _, value = line.partition(":")
        words = key.split()
        if words == ["Pages"]:
            count = int(value)
        elif len(words) == 3 and words[0] == "Page" and words[2] == "size":
            width, _, height = value.split()[:3]
            sizes[int(words[1])] = (float(width), float(height))
        elif len(words) == 3 and words[0] == "Page" and words[2] == "rot":
            rotations[int(words[1])] = int(value) % 360
    if count is None:
        raise AdapterError("pdfinfo did not tell the number of pages")
    pages = []
    for number in range(1, count + 1):
        width, height = sizes.get(number, (0.0, 0.0))
        pages.append(PdfPage(width, height, rotations.get(number, 0)))
    return pages


def render_dpi(page):
    """The resolution the page is rendered at: 200 dpi, or lower where that would exceed the caps."""
    width = page.width / POINTS_PER_INCH
    height = page.height / POINTS_PER_INCH
    dpi = PDF_DPI
    if width * height > 0:
        dpi = min(dpi, math.sqrt(PAGE_PIXEL_CAP / (width * height)))
    if max(width, height) > 0:
        dpi = min(dpi, MAX_SIDE / max(width, height))
    dpi = math.floor(dpi * 10000) / 10000  # as it is given to pdftoppm
    # pdftoppm rounds each side up.
    while dpi > 1 and (page_pixels(page, dpi) > PAGE_PIXEL_CAP or max(rendered_size(page, dpi)) > MAX_SIDE):
        dpi = math.floor(dpi * 0.999 * 10000) / 10000
    return dpi


def rendered_size(page, dpi):
    """The width and height in pixels of the page rendered at `dpi`, as it is shown."""
    width = max(1, math.ceil(page.width * dpi / POINTS_PER_INCH - 1e-6))
    height = max(1, math.ceil(page.height * dpi / POINTS_PER_INCH - 1e-6))
    return (height, width) if page.rotation in (90, 270) else (width, height)


def render_pdf_page(source, number, page, dpi, prefix):
    """Renders page `number` (0-based) into the file `prefix` + ".ppm" and returns its path.

    A rendering less than half the page's size on a side (pdftoppm gives a 1 x 1 image for a page
    it cannot render at all) is an error, rather than a blank page stored in its place."""
    first = str(number + 1)
    path = prefix + ".ppm"
    run(["pdftoppm", "-r", "%.4f" % dpi, "-f", first, "-l", first, "-singlefile", source, prefix])
    if not os.path.isfile(path):
        raise AdapterError("page %d of the PDF file was not rendered" % (number + 1))
    try:
        with Image.open(path) as image:
            size = image.size
    except (OSError, ValueError) as e:
        os.remove(path)
        raise AdapterError("page %d of the PDF file was not rendered: %s" % (number + 1, e))
    expected = rendered_size(page, dpi)
    if page.width > 0 and page.height > 0 and any(2 * got < want for got, want in zip(size, expected)):
        os.remove(path)
        raise AdapterError("page %d of the PDF file cannot be rendered: a page of %.0f x %.0f points "
                           "came out as %d x %d pixels instead of %d x %d" % (
                               number + 1, page.width, page.height, size[0], size[1], expected[0], expected[1]))
    return path


# What a page costs while it is read, per pixel: Tesseract holds about 13 bytes per pixel of the
# page (more than rendering or checking the page in Python), with room to spare.
BYTES_PER_PIXEL = 16
# The pixels of the pages read at once: about 1 GiB with the budget above, so that with the
# interpreters themselves the adapter stays within 1.5 GiB (three of the largest pages at once,
# or as many 200 dpi letter pages as there are cores).
PIXELS_IN_FLIGHT = 64_000_000


def pixels_in_flight():
    """The budget of pixels of the pages read at once: PIXELS_IN_FLIGHT, or less when less than
    twice that much memory is available."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key == "MemAvailable":
                    available = int(value.split()[0]) * 1024
                    return min(PIXELS_IN_FLIGHT, available // 2 // BYTES_PER_PIXEL)
    except (OSError, ValueError, IndexError):
        pass
    return PIXELS_IN_FLIGHT


def page_pixels(page, dpi):
    width, height = rendered_size(page, dpi)
    return width * height
