"""The OCR adapter's page scheduling: pages run side by side in worker processes, results come back
in page order, and the first failing page in page order gives the error, whichever page failed first
in time."""
import functools
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import unittest.mock

from PIL import Image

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


def first_and_last_pages_fail(count, page):
    if page in (0, count - 1):
        raise ocr_process.AdapterError("page %d cannot be read" % page)
    time.sleep(0.1)
    return page


def timed(page, size):
    start = time.monotonic()
    time.sleep(0.3)
    return (start, time.monotonic(), size)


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
        # Which worker takes which page is the pool's business: one may take both on a busy machine.
        pids = ocr_process.run_pages(2, worker_pid)
        self.assertEqual(len(pids), 2)
        self.assertNotIn(os.getpid(), pids)

    def test_pages_still_run_where_no_process_pool_can_be_made(self):
        # As on a system without POSIX semaphores, where making the pool's queues fails.
        no_semaphores = OSError(38, "Function not implemented")
        with unittest.mock.patch.object(ocr_process.concurrent.futures, "ProcessPoolExecutor",
                                        side_effect=no_semaphores):
            self.assertEqual(ocr_process.run_pages(3, functools.partial(later_pages_first, 3)),
                             ["page 0", "page 1", "page 2"])
            with self.assertRaisesRegex(ocr_process.AdapterError, "^page 1 cannot be read$"):
                ocr_process.run_pages(5, pages_1_and_3_fail)

    def test_a_page_started_late_still_gives_the_error_when_it_comes_first(self):
        # One page at a time, page 0 last: the last page fails first, yet page 0 must still run.
        with unittest.mock.patch.object(ocr_process, "cores", return_value=1):
            with self.assertRaisesRegex(ocr_process.AdapterError, "^page 0 cannot be read$"):
                ocr_process.run_pages(8, functools.partial(first_and_last_pages_fail, 8),
                                      start_order=list(reversed(range(8))))

    def test_pages_in_flight_stay_within_the_budget_and_a_bigger_page_runs_alone(self):
        cases = [
            # sizes, budget: what may run together
            ([5, 5, 5, 5], 10),
            ([12, 3, 3, 3, 3], 10),
            ([4, 7, 4, 7, 4, 7], 11),
        ]
        for sizes, budget in cases:
            with self.subTest(sizes=sizes, budget=budget):
                spans = ocr_process.run_pages(len(sizes), timed, sizes=sizes, budget=budget, arguments=sizes)
                for start, _, _ in spans:
                    running = [size for other_start, other_end, size in spans if other_start <= start < other_end]
                    self.assertTrue(sum(running) <= budget or len(running) == 1, (start, running))
                # Pages that fit together do run together: some two of them overlap. (How much they
                # overlap, and so how long all took, depends on how busy the machine is.)
                self.assertTrue(any(a_start < b_end and b_start < a_end
                                    for n, (a_start, a_end, _) in enumerate(spans)
                                    for b_start, b_end, _ in spans[n + 1:]), spans)


ADAPTER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ocr-adapter")


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class WorkerLifetimeTest(unittest.TestCase):
    """The adapter run as a program of its own, so that it can be killed or made to fail to fork."""

    def run_script(self, body, timeout=300):
        """Runs the script in a session of its own, and ends the whole session if it hangs."""
        script = "import sys; sys.path.insert(0, %r)\n" % ADAPTER_DIR + textwrap.dedent(body)
        with subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, start_new_session=True) as adapter:
            try:
                out, err = adapter.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(adapter.pid, signal.SIGKILL)
                out, err = adapter.communicate()
                err += "\n(still running after %d s)" % timeout
            return subprocess.CompletedProcess(adapter.args, adapter.returncode, out, err)

    def test_workers_end_when_the_adapter_is_killed(self):
        with tempfile.TemporaryDirectory() as folder:
            script = "import sys; sys.path.insert(0, %r)\n" % ADAPTER_DIR + textwrap.dedent("""
                import os, time, ocr_process
                def job(page):
                    open(os.path.join(%r, "worker-%%d" %% os.getpid()), "w").close()
                    time.sleep(120)
                ocr_process.run_pages(3, job)
                """ % folder)
            adapter = subprocess.Popen([sys.executable, "-c", script])
            workers = []
            try:
                deadline = time.monotonic() + 120
                while len(workers) < 3 and time.monotonic() < deadline:
                    time.sleep(0.05)
                    workers = [int(name.split("-")[1]) for name in os.listdir(folder)]
                self.assertEqual(len(workers), 3)
                adapter.kill()  # as the out-of-memory killer does: no chance to tidy up
                adapter.wait()
                deadline = time.monotonic() + 120
                while any(alive(pid) for pid in workers) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual([pid for pid in workers if alive(pid)], [])
            finally:
                adapter.kill()
                for pid in workers:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass

    def test_a_fork_failing_at_the_first_page_falls_back_to_threads_and_leaves_no_worker(self):
        for forks_that_work in (0, 1, 2):
            with self.subTest(forks_that_work=forks_that_work):
                done = self.run_script("""
                    import multiprocessing, os, threading, ocr_process
                    real_fork, forks = os.fork, []
                    def fork():
                        if len(forks) >= %d:
                            raise BlockingIOError(11, "Resource temporarily unavailable")
                        forks.append(1)
                        return real_fork()
                    os.fork = fork
                    def job(page):
                        return (page, os.getpid(), threading.current_thread().name)
                    results = ocr_process.run_pages(4, job)
                    os.fork = real_fork
                    print([page for page, _, _ in results], all(pid == os.getpid() for _, pid, _ in results),
                          multiprocessing.active_children())
                    """ % forks_that_work)
                self.assertEqual((done.returncode, done.stdout), (0, "[0, 1, 2, 3] True []\n"), done.stderr)


ADAPTER = os.path.join(ADAPTER_DIR, "ocr_adapter.py")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from text_pdf import write_pdf  # noqa: E402

import ocr_budget  # noqa: E402


def descendants(pid):
    """{pid: command name} of the processes below `pid` now."""
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            names[int(entry)] = stat[stat.index("(") + 1:stat.rindex(")")]
            parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])
    found, frontier = {}, [pid]
    while frontier:
        parent = frontier.pop()
        for child, its_parent in parents.items():
            if its_parent == parent and child not in found:
                found[child] = names[child]
                frontier.append(child)
    return found


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)
    return condition()


class AdapterStopTest(unittest.TestCase):
    """The adapter run as a program and stopped from outside while it reads: nothing it started
    goes on running, and asked to stop it leaves no scratch file."""

    def test_no_helper_program_outlives_the_adapter(self):
        # A tesseract that never finishes, so that one left running is caught whatever the pace of
        # the machine: the adapter must end it.
        for name, signum in (("asked to stop", signal.SIGTERM), ("killed", signal.SIGKILL)):
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                stand_in = os.path.join(folder, "bin", "tesseract")
                os.mkdir(os.path.dirname(stand_in))
                with open(stand_in, "w") as f:
                    f.write("#!/bin/sh\nexec sleep 600\n")
                os.chmod(stand_in, 0o755)
                env = dict(os.environ, PATH=os.path.dirname(stand_in) + os.pathsep + os.environ["PATH"])
                source = os.path.join(folder, "pages.pdf")
                write_pdf(source, [(612, 792)] * 3, "QUORVEL")
                out = os.path.join(folder, "out")
                os.mkdir(out)
                adapter = subprocess.Popen([sys.executable, ADAPTER, source, "--out", out], stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, start_new_session=True, env=env)
                started = {}
                try:
                    self.assertTrue(wait_for(lambda: "sleep" in descendants(adapter.pid).values(), 100),
                                    "tesseract never started")
                    started = descendants(adapter.pid)
                    os.kill(adapter.pid, signum)
                    adapter.communicate()
                    self.assertTrue(wait_for(lambda: not [pid for pid in started if alive(pid)], 30),
                                    [(pid, started[pid]) for pid in started if alive(pid)])
                    if signum == signal.SIGTERM:
                        self.assertEqual([entry for entry in os.listdir(out) if entry.startswith(".")], [])
                finally:
                    for pid in [adapter.pid] + list(started):
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except OSError:
                            pass
                    adapter.wait()

    def test_a_page_is_never_written_through_a_name_that_exists(self):
        with tempfile.TemporaryDirectory() as folder:
            victim = os.path.join(folder, "elsewhere.png")
            with open(victim, "wb") as f:
                f.write(b"not to be overwritten")
            out = os.path.join(folder, "out")
            os.mkdir(out)
            os.symlink(victim, os.path.join(out, "page-0.png"))
            source = os.path.join(folder, "scan.png")
            Image.new("L", (200, 100), "white").save(source)
            done = subprocess.run([sys.executable, ADAPTER, source, "--out", out], capture_output=True, timeout=100)
            self.assertEqual(done.returncode, 1)
            self.assertRegex(done.stderr.decode(), "^the page file exists already: ")
            with open(victim, "rb") as f:
                self.assertEqual(f.read(), b"not to be overwritten")


class MemoryBudgetTest(unittest.TestCase):
    def test_the_budget_is_the_tightest_of_the_system_and_its_control_groups(self):
        gib = 1 << 30
        cases = [
            # name, /proc/self/cgroup, {file under the cgroup root: text}, memory available
            ("no control group limit", "0::/user.slice/app\n", {"user.slice/app/memory.max": "max\n"}, 8 * gib),
            ("a cgroup v2 limit", "0::/app\n",
             {"app/memory.max": "%d\n" % (2 * gib), "app/memory.current": "%d\n" % (gib // 2)}, 3 * gib // 2),
            ("a limit on the group above", "0::/outer/inner\n",
             {"outer/memory.max": "%d\n" % gib, "outer/memory.current": "0\n", "outer/inner/memory.max": "max\n"},
             gib),
            ("a cgroup v1 limit", "4:memory:/job\n3:cpu:/job\n",
             {"memory/job/memory.limit_in_bytes": "%d\n" % (3 * gib), "memory/job/memory.usage_in_bytes": "%d\n" % gib},
             2 * gib),
            ("a cgroup v1 group without a limit", "4:memory:/job\n",
             {"memory/job/memory.limit_in_bytes": "9223372036854771712\n"}, 8 * gib),
        ]
        for name, membership, files, expected in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                proc, cgroups = os.path.join(root, "proc"), os.path.join(root, "cgroup")
                os.makedirs(os.path.join(proc, "self"))
                with open(os.path.join(proc, "meminfo"), "w") as f:
                    f.write("MemTotal: %d kB\nMemAvailable: %d kB\n" % (16 * gib // 1024, 8 * gib // 1024))
                with open(os.path.join(proc, "self", "cgroup"), "w") as f:
                    f.write(membership)
                for path, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(cgroups, path)), exist_ok=True)
                    with open(os.path.join(cgroups, path), "w") as f:
                        f.write(text)
                self.assertEqual(ocr_budget.memory_available(proc, cgroups), expected)

    def test_adapters_running_at_once_share_one_budget(self):
        # This process holds the whole budget, as another adapter reading large pages would: the
        # adapter waits for it before it reads its page, and reads it once it is given back.
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "scan.png")
            Image.new("L", (200, 100), "white").save(source)
            env = dict(os.environ, XDG_RUNTIME_DIR=folder)
            with unittest.mock.patch.dict(os.environ, {"XDG_RUNTIME_DIR": folder}):
                with ocr_budget.shares(ocr_budget.PIXELS_IN_FLIGHT, ocr_budget.PIXELS_IN_FLIGHT):
                    adapter = subprocess.Popen([sys.executable, ADAPTER, source, "--out", folder],
                                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                    try:
                        self.assertFalse(wait_for(lambda: adapter.poll() is not None, 8), adapter.poll())
                        self.assertNotIn("tesseract", descendants(adapter.pid).values())
                    except BaseException:
                        adapter.kill()
                        adapter.communicate()
                        raise
                out, err = adapter.communicate(timeout=100)
                self.assertEqual(adapter.returncode, 0, err)


if __name__ == "__main__":
    unittest.main()
