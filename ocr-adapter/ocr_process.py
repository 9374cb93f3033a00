"""Child processes of the OCR adapter, and running its pages side by side."""
import concurrent.futures
import concurrent.futures.process
import ctypes
import multiprocessing
import os
import signal
import subprocess


class AdapterError(Exception):
    """A failure whose text is the adapter's error message."""


# One recognition thread per process: pages run side by side instead, and a process's own thread
# team would only compete with its neighbours for the same cores.
CHILD_ENV = dict(os.environ, OMP_THREAD_LIMIT="1")


def shown(path):
    """A path as message text: its bytes read as UTF-8, whatever the locale decoded them as."""
    return os.fsencode(path).decode("utf-8", "replace")


def run(command, feed=b""):
    """The command's standard output; `feed` is its whole standard input."""
    try:
        done = subprocess.run(command, input=feed, capture_output=True, env=CHILD_ENV)
    except OSError as e:
        raise AdapterError("cannot run %s: %s" % (command[0], e.strerror))
    if done.returncode != 0:
        message = done.stderr.decode("utf-8", "replace").strip()
        raise AdapterError("%s failed: %s" % (command[0], message or "exit status %d" % done.returncode))
    return done.stdout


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


# prctl(2) option: the signal this process gets when the thread that made it ends.
PR_SET_PDEATHSIG = 1


def die_with_parent(parent):
    """A worker's first step: it is killed when the adapter ends, however the adapter ends (the
    out-of-memory killer gives it no chance to stop its workers), so that no worker goes on holding
    the pipes of whoever reads the adapter's output. A parent that is gone already is not waited
    for either."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        os._exit(1)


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
                                                      initializer=die_with_parent, initargs=(os.getpid(),))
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
