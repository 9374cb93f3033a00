"""The OCR adapter run as a program on PDF files whose pages are far larger than a sheet of paper:
every page is stored small enough to hold and read, and its text is still found."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

from PIL import Image, ImageDraw

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
sys.path.insert(0, FIXTURES)
from text_pdf import write_pdf  # noqa: E402

ADAPTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ocr-adapter", "ocr_adapter.py")
sys.path.insert(0, os.path.dirname(ADAPTER))
import ocr_process  # noqa: E402
import ocr_render  # noqa: E402

# What the adapter may store for one page, at most (a 17.7 x 25 inch page at 200 dpi is 17.8 million).
PIXEL_CAP = 20_000_000


def write_png_header(path, size, colour_type):
    """A PNG file of `size` pixels (8 bits per sample) that ends after its first row."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    samples = {0: 1, 2: 3}[colour_type]
    header = struct.pack(">IIBBBBB", size[0], size[1], 8, colour_type, 0, 0, 0)
    first_row = zlib.compress(b"\0" + b"\xff" * (size[0] * samples))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", first_row) + chunk(b"IEND", b""))


class LargePagesTest(unittest.TestCase):
    def test_every_page_is_stored_within_the_cap_and_read(self):
        inch = 72
        cases = [
            # name, page sizes in points, the size the first page is stored at
            ("a letter page stays at 200 dpi", [(8.5 * inch, 11 * inch)], (1700, 2200)),
            ("a 100-inch square", [(100 * inch, 100 * inch)], None),
            ("the largest page a PDF allows", [(200 * inch, 200 * inch)], None),
            ("a long strip", [(200 * inch, 2 * inch)], None),
            ("three 70-inch pages and a letter page",
             [(70 * inch, 70 * inch)] * 3 + [(8.5 * inch, 11 * inch)], None),
        ]
        for name, sizes, first_size in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as out:
                source = os.path.join(out, "poster.pdf")
                write_pdf(source, sizes, "QUORVEL")
                done = subprocess.run([sys.executable, ADAPTER, source, "--out", out], capture_output=True,
                                      timeout=300)
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                output = json.loads(done.stdout)
                self.assertEqual(len(output["images"]), len(sizes))
                for page, image in enumerate(output["images"]):
                    with Image.open(image) as stored:
                        width, height = stored.size
                    self.assertLessEqual(width * height, PIXEL_CAP)
                    # The page keeps its shape.
                    expected = sizes[page][0] / sizes[page][1]
                    self.assertAlmostEqual(width / height, expected, delta=expected * 0.02)
                    if page == 0 and first_size:
                        self.assertEqual((width, height), first_size)
                    words = [b["text"] for b in output["blocks"] if b["page"] == page]
                    self.assertTrue(any("QUORVEL" in text for text in words), (page, words))
                # Nothing but the pages is left in the folder: no scratch renderings.
                self.assertEqual(sorted(os.listdir(out)),
                                 sorted(["poster.pdf"] + [os.path.basename(i) for i in output["images"]]))

    def test_an_image_too_large_to_read_is_refused_at_once(self):
        # Only the PNG's header is there, no pixels: an adapter that decoded the image, or read it
        # before refusing it, would fail otherwise (and a real image this large takes minutes to make).
        cases = [
            # name, colour type, size
            ("a grey PNG of 90 million pixels", 0, (10000, 9000)),
            ("a colour PNG of 200 million pixels", 2, (20000, 10000)),
        ]
        for name, colour, size in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as out:
                source = os.path.join(out, "scan.png")
                write_png_header(source, size, colour)
                done = subprocess.run([sys.executable, ADAPTER, source, "--out", out], capture_output=True,
                                      timeout=300)
                self.assertEqual(done.returncode, 1)
                self.assertRegex(done.stderr.decode(), "^the image is too large to read: %d x %d pixels" % size)

    def test_a_jpeg_too_large_to_read_whole_is_stored_at_a_size_that_can_be_read(self):
        # A phone's 108-megapixel photo, and one far larger: decoded at a half or a quarter size.
        cases = [((12000, 9000), (6000, 4500)), ((24000, 16000), (6000, 4000))]
        for size, stored in cases:
            with self.subTest(size=size), tempfile.TemporaryDirectory() as out:
                source = os.path.join(out, "photo.jpg")
                image = Image.new("L", size, "white")
                ImageDraw.Draw(image).text((100, 100), "QUORVEL", fill="black")
                image.save(source, "JPEG", quality=50)
                del image
                done = subprocess.run([sys.executable, ADAPTER, source, "--out", out], capture_output=True,
                                      timeout=300)
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                page = json.loads(done.stdout)["images"][0]
                with Image.open(page) as kept:
                    self.assertEqual(kept.size, stored)

    def test_a_page_that_comes_out_far_too_small_is_an_error_not_a_blank_page(self):
        # At 200 dpi the largest page a PDF allows would be 40000 pixels square: pdftoppm makes a
        # 1 x 1 image of it instead.
        with tempfile.TemporaryDirectory() as out:
            source = os.path.join(out, "poster.pdf")
            write_pdf(source, [(200 * 72, 200 * 72)], "QUORVEL")
            page = ocr_render.pdf_pages(source)[0]
            with self.assertRaisesRegex(ocr_process.AdapterError, "^page 1 of the PDF file cannot be rendered: "
                                        "a page of 14400 x 14400 points came out as 1 x 1 pixels instead of "
                                        "40000 x 40000$"):
                ocr_render.render_pdf_page(source, 0, page, 200, os.path.join(out, "page-0-rendered"))
            self.assertEqual(os.listdir(out), ["poster.pdf"])


class ScannedPagesTest(unittest.TestCase):
    """A page that is one scanned image is read at the image's own resolution when that is lower:
    more pixels would add nothing to read and only take longer."""

    def test_a_scanned_page_is_stored_at_its_own_resolution(self):
        letter = [(8.5 * 72, 11 * 72)]
        lease = os.path.join(FIXTURES, "samples", "scans", "lease.pdf")
        cases = [
            # name, how to make the PDF, the size its first page is stored at, a word on it
            ("a scan with an invisible text layer, 70 ppi on a 17.7 x 25 inch page",
             lambda path: shutil.copyfile(lease, path), (1240, 1754), "LEASE"),
            ("a 100 ppi scan", lambda path: write_pdf(path, letter, None, background_ppi=100), (850, 1100), None),
            ("a 300 ppi scan stays at 200 dpi",
             lambda path: write_pdf(path, letter, None, background_ppi=300), (1700, 2200), None),
            # Printed text over an image is rendered as printed text is, whatever the image.
            ("printed text over a 10 ppi background",
             lambda path: write_pdf(path, letter, "QUORVEL", background_ppi=10), (1700, 2200), "QUORVEL"),
            ("printed text over a 100 ppi background",
             lambda path: write_pdf(path, letter, "QUORVEL", background_ppi=100), (1700, 2200), "QUORVEL"),
            # A tiny image stretched over the page is a background, not a scan, even with no text on it.
            ("a 17 x 22 pixel background alone",
             lambda path: write_pdf(path, letter, None, background_size=(17, 22)), (1700, 2200), None),
            # A real page whose fonts were turned into outlines: its text is drawn as paths, over a
            # coarse image of the paper. Lines and a frame drawn over a scan leave it a scan.
            ("text drawn as paths over a 60 ppi image",
             lambda path: shutil.copyfile(os.path.join(FIXTURES, "outlined", "outlined-text.pdf"), path),
             (1700, 2200), "Redistributions"),
            ("a 100 ppi scan with a frame and two rules drawn over it",
             lambda path: write_pdf(path, letter, None, background_ppi=100,
                                    drawing=b" 0 g 2 w 36 36 540 720 re S 72 700 m 540 700 l S 72 100 m 540 100 l S"),
             (850, 1100), None),
        ]
        for name, make, size, word in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as out:
                source = os.path.join(out, "scan.pdf")
                make(source)
                done = subprocess.run([sys.executable, ADAPTER, source, "--out", out], capture_output=True,
                                      timeout=300)
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                output = json.loads(done.stdout)
                with Image.open(output["images"][0]) as stored:
                    self.assertEqual(stored.size, size)
                    # Stored with the resolution it was rendered at, which Tesseract is told.
                    inches = 17.7 if "17.7" in name else 8.5
                    self.assertAlmostEqual(stored.info["dpi"][0], size[0] / inches, delta=1)
                if word:
                    text = " ".join(b["text"] for b in output["blocks"] if b["page"] == 0)
                    self.assertIn(word, text)


if __name__ == "__main__":
    unittest.main()
