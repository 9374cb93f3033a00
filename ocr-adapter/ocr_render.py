"""Rendering the pages of a PDF file: at what resolution, and into which file.

A page is rendered as a reader shows it (its CropBox, turned as the page says), at 200 dpi unless
that would make it too big to hold: a larger page is rendered
at the resolution that brings it down to PAGE_PIXEL_CAP pixels (and no side beyond MAX_SIDE), so
that the memory a page needs is bounded whatever size the PDF gives it (a PDF page may be as large
as 200 x 200 inches). A scanned page, one image filling the page with nothing printed or drawn over
it, is rendered at that image's own size when it is smaller: more pixels would add nothing to read,
and take longer to store and read. The rendering goes straight into a scratch file in the output
folder, never through a pipe into this process.
"""
import collections
import io
import math
import os
import re
import xml.etree.ElementTree as ElementTree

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
    try:
        info = run(["pdfinfo", "-f", "1", "-l", str(2 ** 31 - 1), source]).decode("utf-8", "replace")
    except AdapterError as e:
        if "Incorrect password" in str(e):
            raise AdapterError("The PDF is protected by a password")
        if "Wrong page range given" in str(e):
            return []  # pdfinfo finds no page 1
        raise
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


def rendered_dpi(page, dpi, size):
    """The resolution of a page rendered into an image of `size` pixels (as shown), `dpi` when the
    page's size is not known."""
    across = page.height if page.rotation in (90, 270) else page.width
    down = page.width if page.rotation in (90, 270) else page.height
    if across <= 0 or down <= 0:
        return (dpi, dpi)
    return (size[0] * POINTS_PER_INCH / across, size[1] * POINTS_PER_INCH / down)


def render_pdf_page(source, number, page, dpi, prefix, size=None):
    """Renders page `number` (0-based) at `dpi`, or at exactly `size` (width, height as shown) when
    given, into the file `prefix` + ".ppm" and returns its path.

    A rendering less than half the page's size on a side (pdftoppm gives a 1 x 1 image for a page
    it cannot render at all) is an error, rather than a blank page stored in its place."""
    first = str(number + 1)
    path = prefix + ".ppm"
    scale = ["-scale-to-x", str(size[0]), "-scale-to-y", str(size[1])] if size else ["-r", "%.4f" % dpi]
    # The page as a reader shows it: its CropBox, the size pdfinfo gives, not the whole MediaBox.
    run(["pdftoppm", "-cropbox"] + scale + ["-f", first, "-l", first, "-singlefile", source, prefix])
    if not os.path.isfile(path):
        raise AdapterError("page %d of the PDF file was not rendered" % (number + 1))
    try:
        with Image.open(path) as image:
            made = image.size
    except (OSError, ValueError) as e:
        os.remove(path)
        raise AdapterError("page %d of the PDF file was not rendered: %s" % (number + 1, e))
    expected = size or rendered_size(page, dpi)
    if page.width > 0 and page.height > 0 and any(2 * got < want for got, want in zip(made, expected)):
        os.remove(path)
        raise AdapterError("page %d of the PDF file cannot be rendered: a page of %.0f x %.0f points "
                           "came out as %d x %d pixels instead of %d x %d" % (
                               number + 1, page.width, page.height, made[0], made[1], expected[0], expected[1]))
    return path


def page_pixels(page, dpi):
    width, height = rendered_size(page, dpi)
    return width * height


# A page is taken for a scan when one image covers at least this share of each of its sides, at
# this resolution at least (a fax is 100 by 200 dpi, the coarsest scanners 72), and no font draws
# on it: the image is then the page's content. A coarser image is a background, stretched under
# whatever is printed on it.
SCAN_COVER = 0.9
SCAN_PPI = 50.0
# The font that OCR software lays over a scan as an invisible text layer: it has no glyphs to draw.
INVISIBLE_FONTS = {"GlyphLessFont"}
# Nor is a page whose paths take this many steps (moves, lines, curves) a scan: its letters are drawn
# as paths (a PDF whose fonts were turned into outlines), or a drawing is. A letter takes ten to thirty;
# a frame, a rule or a white sheet under the scan a handful.
DRAWN_STEPS = 200
SVG = "{http://www.w3.org/2000/svg}"
# What poppler's SVG drawing of a page holds without painting it: clip paths, and the glyphs of fonts.
UNPAINTED = {SVG + "clipPath", SVG + "symbol"}


def page_images(source):
    """{page (0-based): [(width, height, x_ppi, y_ppi) of each image drawn on it]}, soft masks left
    out (they belong to an image); stencil masks and the like count as images of their own."""
    try:
        listing = run(["pdfimages", "-list", source]).decode("utf-8", "replace").splitlines()
    except AdapterError:
        return {}  # no page is taken for a scan: each is rendered as it is
    images = {}
    for line in listing[2:]:
        fields = line.split()
        if len(fields) < 14 or fields[2] == "smask":
            continue
        try:
            page = int(fields[0]) - 1
            drawn = (int(fields[3]), int(fields[4]), float(fields[12]), float(fields[13]))
        except ValueError:
            continue
        images.setdefault(page, []).append(drawn if fields[2] == "image" else None)
    return images


def scan_size(page, images):
    """The pixels (across, down the unturned page) of the one image that fills the page at a scan's
    resolution, or None when the page is not a scan."""
    if len(images) != 1 or images[0] is None:
        return None
    width, height, x_ppi, y_ppi = images[0]
    if min(x_ppi, y_ppi) < SCAN_PPI or page.width <= 0 or page.height <= 0:
        return None
    across, down = width / x_ppi * POINTS_PER_INCH, height / y_ppi * POINTS_PER_INCH
    if across >= SCAN_COVER * page.width and down >= SCAN_COVER * page.height:
        return (width, height)
    if across >= SCAN_COVER * page.height and down >= SCAN_COVER * page.width:
        return (height, width)  # drawn turned by a quarter
    return None


def scan_dpi(page, size):
    """The resolution of a page rendered at `size` (across, down the unturned page)."""
    return max(size[0] / page.width, size[1] / page.height) * POINTS_PER_INCH


def shown_size(page, size):
    return (size[1], size[0]) if page.rotation in (90, 270) else size


def scan_plan(source, number, page, dpi, images):
    """(dpi, size): how page `number` (0-based) is rendered, `size` being the image's own (as shown)
    for what looks like a scan whose image has fewer pixels than `dpi` would give, else None. Whether
    nothing is drawn over the image is told only as the page is rendered (see drawn_over), so the
    page's budget is that of `dpi` either way."""
    size = scan_size(page, images or [])
    if size is None or scan_dpi(page, size) >= dpi or has_visible_text(source, number):
        return dpi, None
    return dpi, shown_size(page, size)


def has_visible_text(source, number):
    """Whether page `number` (0-based) uses a font that draws."""
    first = str(number + 1)
    try:
        listing = run(["pdffonts", "-f", first, "-l", first, source]).decode("utf-8", "replace").splitlines()
    except AdapterError:
        return True  # as if it had: rendered at the resolution that suits print
    for line in listing[2:]:
        fields = line.split()
        # A subset font's name starts with a tag: "ABCDEF+Name".
        if fields and fields[0].split("+", 1)[-1] not in INVISIBLE_FONTS:
            return True
    return False


def drawn_over(source, number):
    """Whether page `number` (0-based) draws paths of DRAWN_STEPS steps or more, as poppler draws the
    page (forms, patterns and all), told from its drawing as SVG: fonts are told apart already."""
    first = str(number + 1)
    try:
        drawing = run(["pdftocairo", "-svg", "-f", first, "-l", first, source, "-"])
    except AdapterError:
        return True  # as if it did: rendered at the resolution that suits print
    steps = 0
    hidden = 0
    try:
        for event, element in ElementTree.iterparse(io.BytesIO(drawing), events=("start", "end")):
            if element.tag in UNPAINTED:
                hidden += 1 if event == "start" else -1
            elif event == "end" and element.tag == SVG + "path" and not hidden:
                steps += len(re.findall(r"[MLCQAHVSTmlcqahvst]", element.get("d", "")))
                if steps >= DRAWN_STEPS:
                    return True
            if event == "end":
                element.clear()  # the page's images with the rest
    except ElementTree.ParseError:
        return True
    return False
