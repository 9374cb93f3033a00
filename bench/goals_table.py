#!/usr/bin/env python3
"""The closing table of `make bench`: every figure the benches printed, beside its goal.

Reads the goals file (one row per figure: `name | goal | how to read it`) and the benches' output,
in which each comparison is a line `ratio A / B = r` and each absolute figure a line
`figure NAME = VALUE UNIT`. A figure printed more than once (several runs) shows its median. A
goal whose figure was never printed shows as "not measured"; a figure without a goal row is
listed after the others.

Usage: goals_table.py GOALS_FILE [OUTPUT_FILE ...]   (standard input when no output file is given)
"""

import re
import statistics
import sys

# Units a figure or a goal may carry, as a factor of the base unit of their kind.
UNITS = {
    "": ("ratio", 1.0),
    "x": ("ratio", 1.0),
    "×": ("ratio", 1.0),
    "ns": ("time", 1e-9),
    "us": ("time", 1e-6),
    "µs": ("time", 1e-6),
    "ms": ("time", 1e-3),
    "s": ("time", 1.0),
    "B": ("memory", 1.0),
    "KiB": ("memory", 1024.0),
    "MiB": ("memory", 1024.0**2),
    "GiB": ("memory", 1024.0**3),
}

COMPARISONS = {
    "<=": lambda value, bound: value <= bound,
    "<": lambda value, bound: value < bound,
    ">=": lambda value, bound: value >= bound,
    ">": lambda value, bound: value > bound,
}

NUMBER = r"[-+]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?|[-+]?inf|nan"
GOAL = re.compile(r"^(<=|<|>=|>)\s*(" + NUMBER + r")\s*(\S*)$")
RATIO_LINE = re.compile(r"^ratio (.+ / .+) = (" + NUMBER + r")\s*$")
# Terminal colour codes, which a bench may print around its lines.
ESCAPES = re.compile(r"\x1b\[[0-9;]*m")
FIGURE_LINE = re.compile(r"^figure (.+?) = (" + NUMBER + r")\s*(\S*)\s*$")


class GoalsError(Exception):
    pass


def parse_goal(text):
    match = GOAL.match(text.strip())
    if not match or match.group(3) not in UNITS:
        raise GoalsError(f"cannot read the goal {text.strip()!r}: write it as '<= 1.2' or '<= 550 MiB'")
    return match.group(1), float(match.group(2)), match.group(3)


def read_goals(lines):
    """The rows of the goals file, in its order: (name, goal text, parsed goal, how to read)."""
    rows = []
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        fields = [field.strip() for field in line.split("|")]
        if len(fields) != 3 or not fields[0]:
            raise GoalsError(f"goals line {number}: expected 'name | goal | how to read it'")
        try:
            goal = parse_goal(fields[1])
        except GoalsError as error:
            raise GoalsError(f"goals line {number}: {error}") from None
        if any(row[0] == fields[0] for row in rows):
            raise GoalsError(f"goals line {number}: {fields[0]!r} has a row already")
        rows.append((fields[0], fields[1], goal, fields[2]))
    return rows


def read_figures(lines):
    """Every figure printed, by name, in the order first seen: (unit, [values])."""
    figures = {}
    for line in lines:
        line = ESCAPES.sub("", line.rstrip("\n"))
        ratio = RATIO_LINE.match(line)
        figure = None if ratio else FIGURE_LINE.match(line)
        if ratio:
            name, value, unit = ratio.group(1), float(ratio.group(2)), ""
        elif figure:
            name, value, unit = figure.group(1), float(figure.group(2)), figure.group(3)
        else:
            continue
        figures.setdefault(name, (unit, []))[1].append(value)
    return figures


def judge(values, unit, goal):
    """(measured text, verdict) for the figure's values against a parsed goal."""
    comparison, bound, goal_unit = goal
    value = statistics.median(values)
    runs = f" (median of {len(values)})" if len(values) > 1 else ""
    measured = f"{value:.2f}{' ' + unit if unit else ''}{runs}"
    kind, factor = UNITS.get(unit, (None, None))
    goal_kind, goal_factor = UNITS[goal_unit]
    if kind != goal_kind:
        return measured, f"unit {unit or 'ratio'} is not a {goal_kind}"
    met = COMPARISONS[comparison](value * factor, bound * goal_factor)
    return measured, "met" if met else "MISSED"


def table(goal_rows, figures):
    rows = [("figure", "measured", "goal", "result", "how to read it")]
    for name, goal_text, goal, reading in goal_rows:
        if name in figures:
            unit, values = figures[name]
            measured, verdict = judge(values, unit, goal)
        else:
            measured, verdict = "not measured", "not measured"
        rows.append((name, measured, goal_text, verdict, reading))
    goal_names = {row[0] for row in goal_rows}
    for name, (unit, values) in figures.items():
        if name not in goal_names:
            value = statistics.median(values)
            rows.append((name, f"{value:.2f}{' ' + unit if unit else ''}", "-", "no goal", ""))
    widths = [max(len(row[column]) for row in rows) for column in range(4)]
    lines = []
    for index, row in enumerate(rows):
        cells = [row[column].ljust(widths[column]) for column in range(4)] + [row[4]]
        lines.append("  ".join(cells).rstrip())
        if index == 0:
            lines.append("  ".join("-" * width for width in widths) + "  " + "-" * len(row[4]))
    return "\n".join(lines)


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as goals_file:
            goal_rows = read_goals(goals_file)
        output = []
        for path in argv[2:]:
            with open(path, encoding="utf-8", errors="replace") as output_file:
                output.extend(output_file)
        if len(argv) == 2:
            output = sys.stdin.readlines()
    except (OSError, GoalsError) as error:
        print(f"goals table: {error}", file=sys.stderr)
        return 1
    print("Every figure beside its goal (ratios: ours / the baseline in the same run)")
    print(table(goal_rows, read_figures(output)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
