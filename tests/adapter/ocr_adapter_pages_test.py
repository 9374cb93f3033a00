"""The OCR adapter's page scheduling: pages run side by side, results come back in page order, and
the first failing page in page order gives the error, whichever page failed first in time."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ocr-adapter"))
import ocr_process  # noqa: E402


class RunPagesTest(unittest.TestCase):
    def test_results_keep_page_order_when_later_pages_finish_first(self):
        count = 6

        def job(page):
            time.sleep(0.05 * (count - page))
            return "page %d" % page

        self.assertEqual(ocr_process.run_pages(count, job), ["page %d" % n for n in range(count)])

    def test_the_first_failing_page_in_page_order_gives_the_error(self):
        def job(page):
            if page == 1:
                time.sleep(0.3)
                raise ocr_process.AdapterError("page 1 cannot be read")
            if page == 3:
                raise ocr_process.AdapterError("page 3 cannot be read")
            return page

        with self.assertRaisesRegex(ocr_process.AdapterError, "^page 1 cannot be read$"):
            ocr_process.run_pages(5, job)


if __name__ == "__main__":
    unittest.main()
