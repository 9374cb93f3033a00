"""Child processes of the OCR adapter, and running its pages side by side."""
import concurrent.futures
import concurrent.futures.process
import ctypes
import functools
import multiprocessing
import os
import signal
import subprocess
import time


class AdapterError(Exception):
    """A failure whose text is the adapter's error message."""


class OutOfMemory(AdapterError):
    """A helper program, or the adapter itself, found too little memory for the page it was given;
    the page's own task tells which page that was."""


# One recognition thread per process: pages run side by side instead, and a process's own thread
# team would only compete with its neighbours for the same cores.
CHILD_ENV = dict(os.environ, OMP_THREAD_LIMIT="1")


def shown(path):
    """A path as message text: its bytes read as UTF-8, whatever the locale decoded them as."""
    return os.fsencode(path).decode("utf-8", "replace")


# What tesseract, Leptonica and poppler say when an allocation fails.
OUT_OF_MEMORY_SIGNS = ("bad_alloc", "Cannot allocate memory", "Out of memory", "out of memory", "malloc fail",
                       "Error in pixCreate", "calloc fail")

# The helper programs running now in this process, ended with it however it stops.
LIVE_CHILDREN = set()


def run(command, feed=b""):
    """The command's standard output; `feed` is its whole standard input. The command dies with the
    thread that started it (its parent death signal), and is ended at once if this process is asked
    to stop while it runs."""
    try:
        child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=CHILD_ENV, preexec_fn=functools.partial(die_with_parent, os.getpid()))
    except OSError as e:
        raise AdapterError("cannot run %s: %s" % (command[0], e.strerror))
    LIVE_CHILDREN.add(child)
    try:
        out, err = child.communicate(feed)
    except BaseException:
        child.kill()
        child.wait()
        raise
    finally:
        LIVE_CHILDREN.discard(child)
    if child.returncode != 0:
        message = err.decode("utf-8", "replace").strip()
        if child.returncode == -signal.SIGKILL or any(sign in message for sign in OUT_OF_MEMORY_SIGNS):
            raise OutOfMemory("%s ran out of memory" % command[0])
        raise AdapterError("%s failed: %s" % (command[0], message or "exit status %d" % child.returncode))
    return out


class Stopped(BaseException):
    """The adapter was asked to stop (SIGTERM, SIGHUP): raised in its main thread, so that it ends
    what it started and removes its scratch files on the way out."""


def stop_on_signals():
    """Makes the stop signals raise Stopped in this process, and makes it the reaper of whatever its
    workers leave behind when they are ended, so that it can wait for their helper programs too."""
    def stop(signum, frame):
        raise Stopped(signum)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)
    global REAPER
    try:
        REAPER = LIBC.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        pass


def end_children():
    """Ends the helper programs and page workers of this process at once, and waits for them, and
    for the helper programs the workers had started (they die with their worker and come to this
    process to be reaped): nothing writes any more when this process tidies up after them."""
    for child in list(LIVE_CHILDREN):
        child.kill()
    for worker in multiprocessing.active_children():
        worker.kill()
    for child in list(LIVE_CHILDREN):
        child.wait()
    for worker in multiprocessing.active_children():
        worker.join()
    deadline = time.monotonic() + 5
    while REAPER and time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            time.sleep(0.01)


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def run_pages(count, job, start_order=None, sizes=None, budget=None, arguments=None):
    """job(page) for pages 0..count-1, or job(page, arguments[page]) when `arguments` are given,
    side by side, started in `start_order` (page order when not given); the results in page order.

    No more pages run at once than there are cores, and, when the pages have `sizes`, no more than
    fit in `budget` together: a page waits until enough of the others are done, and a page bigger
    than the budget runs alone. A task is given its own page's arguments and nothing else.

    Each page runs in a worker process of its own rather than a thread: decoding, checking and
    encoding a page image holds Python's interpreter lock, and on threads the big pages of a file
    would take turns at it instead of using their cores. `job` must therefore be picklable (a
    module-level function, or a functools.partial of one).

    The error raised is that of the first failing page in page order. Pages are handed out only as
    workers come free, so once a page has failed the pages after it are no longer started, while
    every page before it still runs: one of them may fail too and give the error instead.
    """
    if count == 0:
        return []
    tasks = [(job, page) if arguments is None else (job, page, arguments[page]) for page in range(count)]
    if count == 1:
        return [call(tasks[0])]
    workers = min(count, cores())
    schedule = Schedule(list(start_order or range(count)), sizes or [0] * count,
                        budget if budget is not None else float("inf"), workers)
    pool = page_pool(workers)
    try:
        finished = hand_out(pool, schedule, tasks)
    except concurrent.futures.process.BrokenProcessPool:
        raise AdapterError("a page worker stopped before its page was read")
    except BaseException:
        # Asked to stop (a signal, an interrupt): the pages running are not waited for.
        end_children()
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
    for page in range(count):
        error = finished[page].exception()
        if isinstance(error, concurrent.futures.process.BrokenProcessPool):
            raise AdapterError("a page worker stopped before its page was read")
        if error is not None:
            raise error
    return [finished[page].result() for page in range(count)]


def call(task):
    return task[0](*task[1:])


class Schedule:
    """Which page starts next: the first in start order that fits beside the pages running, none
    after the lowest page that failed so far."""

    def __init__(self, order, sizes, budget, workers):
        self.waiting = order
        self.sizes = sizes
        self.budget = budget
        self.workers = workers
        self.running = set()
        self.lowest_failure = len(order)

    def next_page(self):
        if len(self.running) >= self.workers:
            return None
        self.waiting = [page for page in self.waiting if page < self.lowest_failure]
        in_flight = sum(self.sizes[page] for page in self.running)
        for page in self.waiting:
            if not self.running or in_flight + self.sizes[page] <= self.budget:
                self.waiting.remove(page)
                self.running.add(page)
                return page
        return None

    def done(self, page, failed):
        self.running.discard(page)
        if failed:
            self.lowest_failure = min(self.lowest_failure, page)


def hand_out(pool, schedule, tasks):
    """Runs the pages as `schedule` lets them start. Returns {page: its done future} for the pages
    run."""
    running = {}
    finished = {}
    while True:
        page = schedule.next_page()
        while page is not None:
            running[pool.submit(call, tasks[page])] = page
            page = schedule.next_page()
        if not running:
            return finished
        done, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
        for future in done:
            page = running.pop(future)
            finished[page] = future
            schedule.done(page, future.exception() is not None)


# prctl(2) options: the signal this process gets when the thread that made it ends; and this process
# made the parent of the orphans among its descendants.
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
REAPER = False
# Loaded once, before any fork: a child between fork and exec should do as little as it can.
try:
    LIBC = ctypes.CDLL(None, use_errno=True)
except OSError:
    LIBC = None


def die_with_parent(parent):
    """The first step of a worker and of every helper program: it is killed when its parent ends,
    however the parent ends (the out-of-memory killer gives it no chance to stop its children), so
    that nothing goes on running, holding the pipes of whoever reads the adapter's output or writing
    into its folder. A parent that is gone already is not waited for either."""
    try:
        LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        os._exit(1)


def start_worker(parent):
    """A page worker's first step: it dies with the adapter, and a stop signal ends it at once (the
    adapter, not the worker, tidies up)."""
    die_with_parent(parent)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGHUP, signal.SIG_DFL)


def page_pool(workers):
    """Worker processes for the pages, or threads where this system cannot give a process pool."""
    before = set(multiprocessing.active_children())
    pool = None
    try:
        # Forked workers start at once with the modules already loaded, and are all started before
        # the pool's own threads exist: they are made at the first submission, so that one is made
        # here, where a failure to fork still falls back to threads.
        pool = concurrent.futures.ProcessPoolExecutor(max_workers=workers,
                                                      mp_context=multiprocessing.get_context("fork"),
                                                      initializer=start_worker, initargs=(os.getpid(),))
        pool.submit(int).result()
        return pool
    except (ImportError, NotImplementedError, OSError, concurrent.futures.process.BrokenProcessPool):
        # A process pool needs POSIX semaphores (a writable /dev/shm, say) and free process slots.
        # Without them the pages still run side by side, if slower, rather than the import failing;
        # the workers made before the failure are ended, or the interpreter would wait for them.
        if pool is not None:
            pool.shutdown(wait=False, cancel_futures=True)
        for worker in set(multiprocessing.active_children()) - before:
            worker.kill()
            worker.join()
        return concurrent.futures.ThreadPoolExecutor(max_workers=workers)
