"""The files the adapter writes: stored pages, made new and never through a name that exists, and
scratch files, kept in a folder of their own that goes however the adapter stops."""
import os
import shutil
import tempfile

from ocr_process import AdapterError, shown

# Where this run's scratch files go: a private folder inside the output folder (on the same file
# system, so that a finished file is moved into place), made by the adapter's main process before
# any worker starts.
SCRATCH = None


def make_scratch(out_dir):
    global SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix=".ocr-scratch-", dir=out_dir)
    return SCRATCH


def remove_scratch():
    global SCRATCH
    if SCRATCH is not None:
        shutil.rmtree(SCRATCH, ignore_errors=True)
        SCRATCH = None


def scratch_path(name, beside):
    """A path in the scratch folder, or in the folder of the file `beside` where no scratch folder
    was made (as in tests that call the page functions directly)."""
    return os.path.join(SCRATCH or os.path.dirname(beside), name)


def create(path, readable=False):
    """A binary file object on a new file `path`: never an existing file, nor one behind a link.
    Written only, or `readable` too (as a writer that goes back over what it wrote needs)."""
    access = os.O_RDWR if readable else os.O_WRONLY
    try:
        fd = os.open(path, access | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    except FileExistsError:
        raise AdapterError("the page file exists already: " + shown(path))
    return os.fdopen(fd, "w+b" if readable else "wb")


def copy_new(source, target):
    """Copies the file `source` into the new file `target`."""
    with open(source, "rb") as src, create(target) as dst:
        shutil.copyfileobj(src, dst)
