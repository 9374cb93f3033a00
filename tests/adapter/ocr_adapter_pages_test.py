"""The OCR adapter's page scheduling: pages run side by side in worker processes, results come back
in page order, and the first failing page in page order gives the error, whichever page failed first
in time."""
import functools
import os
import sys
import time
import unittest
import unittest.mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ocr-adapter"))
import ocr_process  # noqa: E402

# Jobs are handed to worker processes, so they are module-level functions.


def later_pages_first(count, page):
    time.sleep(0.05 * (count - page))
    return "page %d" % page


def pages_1_and_3_fail(page):
    if page == 1:
        time.sleep(0.3)
        raise ocr_process.AdapterError("page 1 cannot be read")
    if page == 3:
        raise ocr_process.AdapterError("page 3 cannot be read")
    return page


def page_2_worker_dies(page):
    if page == 2:
        os._exit(9)
    time.sleep(0.1)
    return page


def worker_pid(page):
    time.sleep(0.2)
    return os.getpid()


class RunPagesTest(unittest.TestCase):
    def test_results_keep_page_order_when_later_pages_finish_first(self):
        for count in (1, 2, 6):
            with self.subTest(count=count):
                self.assertEqual(ocr_process.run_pages(count, functools.partial(later_pages_first, count)),
                                 ["page %d" % n for n in range(count)])

    def test_the_first_failing_page_in_page_order_gives_the_error(self):
        with self.assertRaisesRegex(ocr_process.AdapterError, "^page 1 cannot be read$"):
            ocr_process.run_pages(5, pages_1_and_3_fail)

    def test_a_worker_that_dies_fails_the_pages_with_an_adapter_error(self):
        with self.assertRaisesRegex(ocr_process.AdapterError, "worker stopped"):
            ocr_process.run_pages(4, page_2_worker_dies)

    def test_pages_run_outside_the_adapters_own_process(self):
        # Image work holds the interpreter lock; pages on threads of one process would take turns.
        pids = ocr_process.run_pages(2, worker_pid)
        self.assertNotIn(os.getpid(), pids)
        self.assertEqual(len(set(pids)), 2)

    def test_pages_still_run_where_no_process_pool_can_be_made(self):
        # As on a system without POSIX semaphores, where making the pool's queues fails.
        no_semaphores = OSError(38, "Function not implemented")
        with unittest.mock.patch.object(ocr_process.concurrent.futures, "ProcessPoolExecutor",
                                        side_effect=no_semaphores):
            self.assertEqual(ocr_process.run_pages(3, functools.partial(later_pages_first, 3)),
                             ["page 0", "page 1", "page 2"])
            with self.assertRaisesRegex(ocr_process.AdapterError, "^page 1 cannot be read$"):
                ocr_process.run_pages(5, pages_1_and_3_fail)


if __name__ == "__main__":
    unittest.main()
