"""The memory of a process and of every process under it, as /proc tells it."""
import os


def family(root):
    """The process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry))
    out = [root]
    for pid in out:
        out.extend(children.get(pid, []))
    return out


def memory_kib_of(pid):
    """Rss and Pss (KiB) of one process; nothing for a process that has gone."""
    rss = pss = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def memory_kib(root):
    """Summed Rss and Pss (KiB) of the process and its descendants."""
    both = [memory_kib_of(pid) for pid in family(root)]
    return sum(b[0] for b in both), sum(b[1] for b in both)
