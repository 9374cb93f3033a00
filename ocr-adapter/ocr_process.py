"""Child processes of the OCR adapter, and running its pages side by side."""
import concurrent.futures
import concurrent.futures.process
import multiprocessing
import os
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

    At the first failure the pages not yet started are dropped; the error raised is that of the
    first failing page in page order.
    """
    if count == 0:
        return []
    if count == 1:
        return [job(0)]
    try:
        with page_pool(min(count, cores())) as pool:
            started = {page: pool.submit(job, page) for page in (start_order or range(count))}
            futures = [started[page] for page in range(count)]
            concurrent.futures.wait(futures, return_when=concurrent.futures.FIRST_EXCEPTION)
            if any(f.done() and f.exception() is not None for f in futures):
                for f in futures:
                    f.cancel()
            concurrent.futures.wait(futures)
        for f in futures:
            if not f.cancelled() and f.exception() is not None:
                raise f.exception()
    except concurrent.futures.process.BrokenProcessPool:
        raise AdapterError("a page worker stopped before its page was read")
    return [f.result() for f in futures]


def page_pool(workers):
    """Worker processes for the pages, or threads where this system cannot give a process pool."""
    try:
        # Forked workers start at once with the modules already loaded, and are all started before
        # the pool's own threads exist.
        return concurrent.futures.ProcessPoolExecutor(max_workers=workers,
                                                      mp_context=multiprocessing.get_context("fork"))
    except (ImportError, NotImplementedError, OSError):
        # A process pool needs POSIX semaphores (a writable /dev/shm, say). Without them the pages
        # still run side by side, if slower, rather than the import failing.
        return concurrent.futures.ThreadPoolExecutor(max_workers=workers)
