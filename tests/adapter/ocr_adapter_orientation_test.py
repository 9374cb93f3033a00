"""Real pages turned every way: the adapter stores each one upright and reads it as well as the upright page.

The pages in tests/fixtures/pages are real (pages of Debian's PDF manuals, the sample lease, passport and
receipt), each with its true text. Every page is given to the adapter as it is, turned a quarter, a half
and three quarters (no tag tells which way is up), and as a photo whose EXIF orientation turns it back.

Five imports of every page take minutes on one core, so by default the test takes the pages that were
read wrong or stored sideways before and the sparsest ones; with ORIENTATION_TEST_PAGES=all it takes
every page (the OCR bench runs it so).
"""
import collections
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile
import unicodedata
import unittest

from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = os.path.join(HERE, "..", "fixtures", "pages")
ADAPTER = os.path.join(HERE, "..", "..", "ocr-adapter", "ocr_adapter.py")

ORIENTATION_TAG = 0x0112
# How each file is made from the upright page: the pixels' turn (Pillow turns counter-clockwise)
# and the EXIF orientation, if any, that tells a viewer how to turn them back.
TURNS = {
    "upright": (None, None),
    "quarter left": (Image.Transpose.ROTATE_90, None),
    "upside down": (Image.Transpose.ROTATE_180, None),
    "quarter right": (Image.Transpose.ROTATE_270, None),
}
# A photo's pixels as the camera stored them, with the tag that makes them upright; the pages take
# turns at the three tags that turn an image.
PHOTO_TAGS = [(6, Image.Transpose.ROTATE_90), (8, Image.Transpose.ROTATE_270),
              (3, Image.Transpose.ROTATE_180)]

# A turned page reads this much worse than the upright page at most (word recall, 0 to 1).
RECALL_SLACK = 0.02
# Every upright page reads at least this well, else its true text or the adapter is wrong (pages of
# formulas and code read least well).
UPRIGHT_RECALL = 0.6


# Pages once read as garbage or stored sideways when turned, a list of capitals once stored upside
# down, pages that read least well upright, the sparsest pages, a JPEG, a dense page and a title page.
QUICK_PAGES = ["crc-paper-5", "fontconfig-manual-10", "gnucobol-manual-1", "gnucobol-words-52", "lease-2",
               "mime-info-12", "passport", "receipt", "valgrind-manual-16"]


def page_names():
    return sorted(os.path.splitext(name)[0] for name in os.listdir(PAGES) if name.endswith(".txt"))


def pages_to_test():
    return page_names() if os.environ.get("ORIENTATION_TEST_PAGES") == "all" else QUICK_PAGES


def page_image(name):
    for extension in (".png", ".jpg"):
        if os.path.exists(os.path.join(PAGES, name + extension)):
            return os.path.join(PAGES, name + extension)
    raise FileNotFoundError(name)


def words(text):
    """The words of a text as a multiset: letters and digits, case and ligatures folded."""
    return collections.Counter(re.findall(r"[^\W_]+", unicodedata.normalize("NFKC", text).lower()))


def recall(true_words, read_text):
    """The share of the true words (counted with repeats) that the reading found."""
    read = words(read_text)
    found = sum(min(count, read[word]) for word, count in true_words.items())
    return found / sum(true_words.values())


def files_to_import(name, index, folder):
    """{turn: path} of the page's files: the upright page, its three turns, and the tagged photo."""
    with Image.open(page_image(name)) as source:
        upright = source.convert("L")
        extension = os.path.splitext(page_image(name))[1]
    files = {}
    for turn, (transpose, _) in TURNS.items():
        path = os.path.join(folder, "%s %s%s" % (name, turn, extension))
        image = upright.transpose(transpose) if transpose is not None else upright
        if extension == ".jpg":
            image.save(path, "JPEG", quality=90)
        else:
            image.save(path, "PNG")
        files[turn] = path
    tag, transpose = PHOTO_TAGS[index % len(PHOTO_TAGS)]
    exif = Image.Exif()
    exif[ORIENTATION_TAG] = tag
    photo = "photo with orientation %d" % tag
    files[photo] = os.path.join(folder, "%s %s.jpg" % (name, photo))
    # Near-lossless: a turned page's JPEG blocks fall differently on its letters, and at lower
    # quality the dense list of capitals loses words to them, whatever the adapter does.
    upright.transpose(transpose).save(files[photo], "JPEG", quality=98, exif=exif.tobytes())
    return files


def import_file(path, out):
    """[(stored page image, text read)] of every page of a file, through the adapter's command line."""
    os.mkdir(out)
    done = subprocess.run([sys.executable, ADAPTER, path, "--out", out], capture_output=True)
    if done.returncode != 0:
        raise AssertionError("adapter failed on %s: %s" % (path, done.stderr.decode("utf-8", "replace")))
    output = json.loads(done.stdout)
    return [(image, "\n".join(block["text"] for block in output["blocks"] if block["page"] == page))
            for page, image in enumerate(output["images"])]


def pdf_of_turned_pages(names, folder):
    """A PDF of the pages as a scanner stores them, each turned another way (no tag tells which)."""
    turns = list(TURNS.values())
    images = []
    for index, name in enumerate(names):
        with Image.open(page_image(name)) as source:
            upright = source.convert("L")
        transpose = turns[index % len(turns)][0]
        images.append(upright.transpose(transpose) if transpose is not None else upright)
    path = os.path.join(folder, "turned scans.pdf")
    images[0].save(path, "PDF", save_all=True, append_images=images[1:], resolution=150)
    return path


def cores():
    return len(os.sched_getaffinity(0))


def distance(a, b):
    """Mean absolute difference of two grey images of the same size, on small copies."""
    a, b = a.resize((48, 64)), b.resize((48, 64))
    return sum(abs(x - y) for x, y in zip(a.getdata(), b.getdata())) / (48 * 64)


class TurnedRealPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="ocr-orientation-")
        jobs = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=cores()) as pool:
            for name in pages_to_test():
                index = page_names().index(name)
                for turn, path in files_to_import(name, index, cls.folder.name).items():
                    out = os.path.join(cls.folder.name, "out %s %s" % (name, turn))
                    jobs[(name, turn)] = pool.submit(import_file, path, out)
            pdf = pool.submit(import_file, pdf_of_turned_pages(pages_to_test(), cls.folder.name),
                              os.path.join(cls.folder.name, "out pdf"))
        cls.results = {key: job.result()[0] for key, job in jobs.items()}
        cls.pdf_pages = dict(zip(pages_to_test(), pdf.result()))

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_there_are_twenty_pages_of_several_kinds(self):
        names = page_names()
        self.assertGreaterEqual(len(names), 20)
        for kind in ("manual", "lease", "passport", "receipt"):
            self.assertTrue(any(kind in name for name in names), kind)
        self.assertLessEqual(set(QUICK_PAGES), set(names))

    def assert_upright(self, stored, name):
        with Image.open(page_image(name)) as source:
            upright = source.convert("L")
        with Image.open(stored) as image:
            self.assertNotIn(image.getexif().get(ORIENTATION_TAG, 1), range(2, 9))
            lies = image.size[0] > image.size[1]
            self.assertEqual(lies, upright.size[0] > upright.size[1], "stored sideways")
            image = image.convert("L")
            # The stored page must look like the upright one, not like it upside down.
            upside_down = upright.transpose(Image.Transpose.ROTATE_180)
            self.assertLess(distance(image, upright), distance(image, upside_down), "upside down")

    def test_every_stored_page_is_upright(self):
        for (name, turn), (stored, _) in sorted(self.results.items()):
            with self.subTest(page=name, file=turn):
                self.assert_upright(stored, name)
                with Image.open(stored) as image, Image.open(page_image(name)) as source:
                    self.assertEqual(image.size, source.size)
                # The turns tried are gone: the folder holds the stored page alone.
                self.assertEqual(os.listdir(os.path.dirname(stored)), [os.path.basename(stored)])

    def test_every_page_of_a_pdf_of_turned_scans_is_stored_upright(self):
        for name, (stored, _) in sorted(self.pdf_pages.items()):
            with self.subTest(page=name):
                self.assert_upright(stored, name)

    def test_a_page_without_words_is_stored_as_it_is(self):
        blank = Image.new("L", (1100, 850), 255)
        drawing = blank.copy()  # an empty form, lying sideways: boxes and rules, no words
        draw = ImageDraw.Draw(drawing)
        for top in range(80, 800, 120):
            draw.rectangle((60, top, 1040, top + 80), outline=0, width=3)
        draw.line((60, 820, 1040, 820), fill=0, width=2)
        for name, image in (("blank", blank), ("empty form", drawing)):
            with self.subTest(page=name), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, name + ".png")
                image.save(path)
                [(stored, text)] = import_file(path, os.path.join(folder, "out"))
                with open(path, "rb") as source, open(stored, "rb") as copy:
                    self.assertEqual(copy.read(), source.read())
                self.assertEqual(os.listdir(os.path.dirname(stored)), [os.path.basename(stored)])

    def test_every_turned_page_reads_as_well_as_the_upright_page(self):
        for name in pages_to_test():
            with open(os.path.join(PAGES, name + ".txt"), encoding="utf-8") as f:
                true_words = words(f.read())
            upright = recall(true_words, self.results[(name, "upright")][1])
            with self.subTest(page=name, file="upright"):
                self.assertGreaterEqual(upright, UPRIGHT_RECALL)
            for (page, turn), (_, text) in sorted(self.results.items()):
                if page != name or turn == "upright":
                    continue
                with self.subTest(page=name, file=turn):
                    self.assertGreaterEqual(round(recall(true_words, text), 3),
                                            round(upright - RECALL_SLACK, 3), "upright page: %.3f" % upright)


def tessdata_without_orientation(folder):
    """A copy of Tesseract's data without the orientation detector's model."""
    installed = subprocess.run(["tesseract", "--list-langs"], capture_output=True, text=True).stdout
    source = re.search(r'"(.*)"', installed.splitlines()[0]).group(1)
    os.mkdir(folder)
    for name in os.listdir(source):
        if name != "osd.traineddata":
            os.symlink(os.path.join(source, name), os.path.join(folder, name))
    return folder


class ResolutionAndDetectorTest(unittest.TestCase):
    """Stored pages keep their resolution, and pages are turned upright even where Tesseract's
    orientation detector is not installed."""

    def test_a_stored_page_keeps_its_resolution_and_reads_as_well_as_upright(self):
        name = "crc-paper-5"
        with open(os.path.join(PAGES, name + ".txt"), encoding="utf-8") as f:
            true_words = words(f.read())
        with tempfile.TemporaryDirectory() as folder, Image.open(page_image(name)) as source:
            upright = source.convert("L")
            cases = {"upright": (upright, "PNG"), "turned a quarter": (upright.transpose(Image.Transpose.ROTATE_90),
                                                                       "PNG"),
                     "upside down": (upright.transpose(Image.Transpose.ROTATE_180), "PNG"),
                     "a one-page PDF": (upright, "PDF")}
            results = {}
            for case, (image, kind) in cases.items():
                path = os.path.join(folder, "%s.%s" % (case, kind.lower()))
                image.save(path, kind, dpi=(150, 150), resolution=150)
                [(stored, text)] = import_file(path, os.path.join(folder, "out " + case))
                with Image.open(stored) as kept:
                    dpi = kept.info.get("dpi")
                results[case] = (dpi, recall(true_words, text))
            for case, (dpi, read) in results.items():
                with self.subTest(case):
                    self.assertIsNotNone(dpi)
                    # A PDF page is stored at the resolution it was rendered at: a scan's own.
                    self.assertAlmostEqual(dpi[0], 150, delta=0.5)
                    self.assertGreaterEqual(round(read, 3), round(results["upright"][1] - RECALL_SLACK, 3))

    def test_pages_are_turned_upright_without_the_orientation_detector(self):
        with tempfile.TemporaryDirectory() as folder:
            env = dict(os.environ, TESSDATA_PREFIX=tessdata_without_orientation(os.path.join(folder, "tessdata")))
            # One sparse page, as the fallback reads a page up to three times.
            for index, name in enumerate(["lease-2"]):
                for turn, path in files_to_import(name, index, folder).items():
                    if turn == "upright":
                        continue
                    with self.subTest(page=name, file=turn):
                        out = os.path.join(folder, "out %s %s" % (name, turn))
                        os.mkdir(out)
                        done = subprocess.run([sys.executable, ADAPTER, path, "--out", out], capture_output=True,
                                              env=env)
                        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
                        TurnedRealPagesTest.assert_upright(self, json.loads(done.stdout)["images"][0], name)


class ReadOnceTest(unittest.TestCase):
    """A page the orientation detector is unsure of is still read whole once: a sample of it tells how
    it lies. Sideways pages of a fixed-pitch font are the ones the detector is least sure of (or wrong
    about); a stand-in `tesseract` first on the search path notes each run of the real one."""

    def test_a_sideways_page_the_detector_is_unsure_of_is_read_whole_once(self):
        with tempfile.TemporaryDirectory() as folder:
            tools = os.path.join(folder, "tools")
            os.mkdir(tools)
            log = os.path.join(folder, "runs")
            with open(os.path.join(tools, "tesseract"), "w") as f:
                f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\nexec /usr/bin/tesseract "$@"\n' % log)
            os.chmod(os.path.join(tools, "tesseract"), 0o755)
            env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])
            cases = [(name, turn) for name in ("fontconfig-manual-10", "mime-info-12")
                     for turn in ("quarter left", "quarter right")]
            for name, turn in cases:
                with self.subTest(page=name, file=turn):
                    files = files_to_import(name, page_names().index(name), folder)
                    out = os.path.join(folder, "out %s %s" % (name, turn))
                    os.mkdir(out)
                    open(log, "w").close()
                    done = subprocess.run([sys.executable, ADAPTER, files[turn], "--out", out], capture_output=True,
                                          env=env, timeout=600)
                    self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
                    TurnedRealPagesTest.assert_upright(self, json.loads(done.stdout)["images"][0], name)
                    with open(log) as f:
                        runs = f.read().splitlines()
                    # Whole readings: neither the detector's run nor the sample's.
                    whole = [run for run in runs if "--psm 0" not in run and ".tif " not in run]
                    self.assertEqual(len(whole), 1, runs)


if __name__ == "__main__":
    unittest.main()
