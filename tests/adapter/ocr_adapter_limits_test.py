"""The OCR adapter run as a program on files at the edges of what it reads: pages cropped out of a
larger sheet, images beyond the sizes Tesseract takes, and files it cannot read, each said in one
sentence."""
import json
import os
import resource
import subprocess
import sys
import tempfile
import unittest

from PIL import Image, ImageDraw, ImageFont

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from poster import POSTER_SIZE, POSTER_WORDS, write_sideways_poster  # noqa: E402
from text_pdf import write_pdf  # noqa: E402

ADAPTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ocr-adapter", "ocr_adapter.py")
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


class CroppedPagesTest(unittest.TestCase):
    def test_a_page_is_rendered_and_budgeted_as_its_crop_box_shows_it(self):
        # Letter pages cut out of a page four times as large: only what the crop shows is stored and
        # read, at 200 dpi, not the whole sheet.
        with tempfile.TemporaryDirectory() as out:
            source = os.path.join(out, "cropped.pdf")
            write_pdf(source, [(2 * 612, 2 * 792)] * 2, None, crop_box=(0, 0, 612, 792),
                      words=[("INSIDE", 100, 400, 40), ("OUTSIDE", 700, 1200, 40)])
            done = subprocess.run([sys.executable, ADAPTER, source, "--out", out], capture_output=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr.decode())
            output = json.loads(done.stdout)
            for page, image in enumerate(output["images"]):
                with Image.open(image) as stored:
                    self.assertEqual(stored.size, (1700, 2200))
                text = " ".join(b["text"] for b in output["blocks"] if b["page"] == page)
                self.assertIn("INSIDE", text)
                self.assertNotIn("OUTSIDE", text)


class ImagesBeyondLimitsTest(unittest.TestCase):
    """Images that can be read are read, whatever their make-up or shape."""

    def import_image(self, name, image, **options):
        with tempfile.TemporaryDirectory() as out:
            source = os.path.join(out, name)
            image.save(source, **options)
            done = subprocess.run([sys.executable, ADAPTER, source, "--out", out], capture_output=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr.decode())
            output = json.loads(done.stdout)
            with Image.open(output["images"][0]) as stored:
                return stored.size, output["blocks"]

    def test_a_phone_photo_with_a_second_image_beyond_the_cap_is_read_at_a_reduced_size(self):
        photo = Image.new("L", (9000, 9000), "white")
        ImageDraw.Draw(photo).text((100, 100), "QUORVEL", fill="black")
        size, _ = self.import_image("photo.jpg", photo, format="MPO", save_all=True, quality=50,
                                    append_images=[Image.new("L", (640, 480), "grey")])
        self.assertEqual(size, (4500, 4500))

    def test_a_strip_longer_than_tesseract_takes_is_stored_whole_and_read(self):
        strip = Image.new("L", (1700, 39600), "white")
        draw = ImageDraw.Draw(strip)
        font = ImageFont.truetype(FONT, 60)
        lines = {"RECEIPT": 200, "APPLES": 20000, "TOTAL": 39300}
        for word, top in lines.items():
            draw.text((200, top), word, fill="black", font=font)
        size, blocks = self.import_image("receipt.png", strip, format="PNG")
        self.assertEqual(size, (1700, 39600))
        for word, top in lines.items():
            found = [b for b in blocks if word in b["text"]]
            self.assertTrue(found, (word, [b["text"] for b in blocks]))
            # Boxes in the stored page's own pixels.
            self.assertAlmostEqual(found[0]["bbox"][0][1], top + 10, delta=40)
            self.assertAlmostEqual(found[0]["bbox"][0][0], 200, delta=40)


def word_page(size=(800, 300), word="QUORVEL"):
    page = Image.new("L", size, "white")
    ImageDraw.Draw(page).text((60, 100), word, fill="black", font=ImageFont.truetype(FONT, 60))
    return page


def with_damaged_exif(path):
    # An EXIF block whose TIFF header is garbage (Pillow's JPEG reader forgives it, its PNG reader
    # does not).
    word_page().save(path, "PNG", exif=b"Exif\0\0" + b"not a TIFF header at all")


def limit_memory(megabytes):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))
    return limit


class FailuresTest(unittest.TestCase):
    """What can be read is read, and what cannot is said in one sentence, with no traceback."""

    def test_each_failure_is_one_sentence_and_a_damaged_exif_block_is_no_failure(self):
        letter = [(612, 792)]
        cases = [
            # name, how to make the file, limit of the adapter's memory in MiB, the error (None: read)
            ("an image whose EXIF block is damaged", "scan.png", with_damaged_exif, None, None),
            ("a PDF with a user password", "locked.pdf",
             lambda path: write_pdf(path, letter, "QUORVEL", user_password="secret"), None,
             "The PDF is protected by a password"),
            ("a PDF with no pages", "empty.pdf", lambda path: write_pdf(path, [], None), None, "The PDF has no pages"),
            ("a page too large for the memory left", "large.png",
             lambda path: word_page((6000, 6000)).save(path), 150, "Not enough memory to read page 1"),
            ("a PDF page too large for the memory left", "large.pdf",
             lambda path: write_pdf(path, letter + [(2000, 2000)], "QUORVEL"), 150,
             "Not enough memory to read page 2"),
        ]
        for name, file_name, make, megabytes, error in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as out:
                source = os.path.join(out, file_name)
                make(source)
                done = subprocess.run([sys.executable, ADAPTER, source, "--out", out], capture_output=True,
                                      timeout=300, preexec_fn=limit_memory(megabytes) if megabytes else None)
                if error is None:
                    self.assertEqual(done.returncode, 0, done.stderr.decode())
                    self.assertIn("QUORVEL", " ".join(b["text"] for b in json.loads(done.stdout)["blocks"]))
                else:
                    self.assertEqual((done.returncode, done.stderr.decode()), (1, error + "\n"))
                # No scratch file is left behind, whatever happened.
                self.assertFalse([entry for entry in os.listdir(out) if entry.startswith(".")], os.listdir(out))


class SidewaysPosterTest(unittest.TestCase):
    """The largest image read, a poster of 79 million pixels in RGBA lying sideways, is stored upright and
    read where no process may take more than 900 MiB: Tesseract reads it from a grey copy (it holds
    more than 1 GiB of the colour page), and the adapter holds no decoded image while Tesseract reads.
    One import, of minutes on a busy machine."""

    def test_a_sideways_colour_poster_is_stored_upright_and_read_within_a_small_memory(self):
        with tempfile.TemporaryDirectory() as out:
            source = os.path.join(out, "poster.png")
            write_sideways_poster(source, tagged=True)
            done = subprocess.run([sys.executable, ADAPTER, source, "--out", out], capture_output=True,
                                  timeout=1200, preexec_fn=limit_memory(900))
            self.assertEqual(done.returncode, 0, done.stderr.decode())
            output = json.loads(done.stdout)
            with Image.open(output["images"][0]) as stored:
                self.assertEqual((stored.size, stored.mode), (POSTER_SIZE, "RGBA"))
                self.assertNotIn(stored.getexif().get(0x0112, 1), range(2, 9))
            text = " ".join(b["text"] for b in output["blocks"])
            for word in POSTER_WORDS:
                self.assertIn(word, text)
            self.assertFalse([entry for entry in os.listdir(out) if entry.startswith(".")], os.listdir(out))


if __name__ == "__main__":
    unittest.main()
