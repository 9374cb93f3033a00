"""Child processes of the OCR adapter, and running its pages side by side."""
import collections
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


def run_pages(count, job, start_order=None):
    """job(page) for pages 0..count-1, as many at once as there are cores, started in `start_order`
    (page order when not given); the results in page order.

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
    if count == 1:
        return [job(0)]
    workers = min(count, cores())
    pool = page_pool(workers)
    try:
        finished = hand_out(pool, workers, job, list(start_order or range(count)))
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


def hand_out(pool, workers, job, order):
    """Submits the pages in `order`, no more at once than there are workers, and skips the pages
    after the lowest one that failed so far. Returns {page: its done future} for the pages run."""
    waiting = collections.deque(order)
    running = {}
    finished = {}
    lowest_failure = len(order)
    while waiting or running:
        while waiting and len(running) < workers:
            page = waiting.popleft()
            if page < lowest_failure:
                running[pool.submit(job, page)] = page
        if not running:
            break
        done, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
        for future in done:
            page = running.pop(future)
            finished[page] = future
            if future.exception() is not None:
                lowest_failure = min(lowest_failure, page)
    return finished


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
