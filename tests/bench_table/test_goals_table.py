"""The closing table of `make bench`: how it reads bench output and goals and judges each figure."""

import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(SOURCE_DIR, "bench", "goals_table.py")

tool_module = importlib.util.spec_from_file_location("goals_table", TOOL)
goals_table = importlib.util.module_from_spec(tool_module)
tool_module.loader.exec_module(goals_table)


def rows_by_name(text):
    """The table's data rows, split on runs of two or more spaces, by figure name."""
    rows = {}
    for line in text.splitlines()[3:]:
        cells = [cell for cell in line.split("  ") if cell.strip()]
        rows[cells[0].strip()] = [cell.strip() for cell in cells[1:]]
    return rows


class ReadingTheOutput(unittest.TestCase):
    def test_ratio_and_figure_lines_among_other_output(self):
        output = [
            "BM_ExportBackup/real_time   812 ms   790 ms   3",
            "ratio BM_ExportBackup/real_time / BM_ZipTool/real_time = 0.41\n",
            "figure memory_rss = 530.50 MiB\n",
            "figure launch_to_documents_listed = 1100 ms\n",
            "  ratio indented / not a figure = 3\n",
            "ratio without a baseline = 2\n",
            "\x1b[mratio BM_Open / BM_RawEvpOpen = 1.32\x1b[0m\n",
        ]
        self.assertEqual(
            goals_table.read_figures(output),
            {
                "BM_ExportBackup/real_time / BM_ZipTool/real_time": ("", [0.41]),
                "memory_rss": ("MiB", [530.5]),
                "launch_to_documents_listed": ("ms", [1100.0]),
                "BM_Open / BM_RawEvpOpen": ("", [1.32]),
            },
        )

    def test_a_figure_printed_by_several_runs_shows_its_median(self):
        figures = goals_table.read_figures(["ratio A / B = 1.9", "ratio A / B = 1.1", "ratio A / B = 1.15"])
        self.assertEqual(goals_table.judge(figures["A / B"][1], "", ("<=", 1.2, "")),
                         ("1.15 (median of 3)", "met"))


class JudgingAGoal(unittest.TestCase):
    def test_comparisons_and_units(self):
        cases = [
            # values, unit, goal, verdict
            ([1.2], "", "<= 1.2", "met"),
            ([1.21], "", "<= 1.2", "MISSED"),
            ([1.0], "", "< 1.0", "MISSED"),
            ([0.64], "", "< 1.0", "met"),
            ([1150], "ms", "<= 1.2 s", "met"),
            ([1.25], "s", "<= 1200 ms", "MISSED"),
            ([540 * 1024], "KiB", "<= 550 MiB", "met"),
            ([0.6], "GiB", "<= 550 MiB", "MISSED"),
            ([1.1], "", "<= 1.3x", "met"),
            ([300], "MiB", "<= 1.2 s", "unit MiB is not a time"),
            ([1.0], "", "<= 550 MiB", "unit ratio is not a memory"),
        ]
        for values, unit, goal, verdict in cases:
            with self.subTest(values=values, unit=unit, goal=goal):
                self.assertEqual(goals_table.judge(values, unit, goals_table.parse_goal(goal))[1], verdict)

    def test_goal_rows_that_cannot_be_read_are_refused(self):
        for row in ["A / B | about 1.2 | text", "A / B | <= 1.2", "A / B | <= 1.2 furlongs | text",
                    " | <= 1.2 | text", "A / B | <= 1 | one\nA / B | <= 2 | the same name twice"]:
            with self.subTest(row=row):
                with self.assertRaises(goals_table.GoalsError):
                    goals_table.read_goals(row.splitlines())


class TheTable(unittest.TestCase):
    def run_tool(self, goals, output):
        with tempfile.TemporaryDirectory() as folder:
            goals_path = os.path.join(folder, "goals.txt")
            output_path = os.path.join(folder, "output.txt")
            with open(goals_path, "w", encoding="utf-8") as f:
                f.write(goals)
            with open(output_path, "w", encoding="utf-8") as f:
                f.write(output)
            return subprocess.run([sys.executable, TOOL, goals_path, output_path],
                                  capture_output=True, text=True, check=False)

    def test_every_goal_row_in_order_then_figures_without_a_goal(self):
        done = self.run_tool(
            "# comment\n"
            "BM_Seal / BM_RawEvpSeal | <= 1.2 | sealing a page image\n"
            "\n"
            "memory_pss | <= 350 MiB | proportional set\n"
            "BM_Open / BM_RawEvpOpen | <= 1.2 | opening\n",
            "ratio BM_Open / BM_RawEvpOpen = 1.31\nratio BM_Seal / BM_RawEvpSeal = 1.05\n"
            "ratio BM_RestoreBackup / BM_UnzipTool = 0.8\n",
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = rows_by_name(done.stdout)
        self.assertEqual(list(rows), ["BM_Seal / BM_RawEvpSeal", "memory_pss", "BM_Open / BM_RawEvpOpen",
                                      "BM_RestoreBackup / BM_UnzipTool"])
        self.assertEqual(rows["BM_Seal / BM_RawEvpSeal"], ["1.05", "<= 1.2", "met", "sealing a page image"])
        self.assertEqual(rows["memory_pss"], ["not measured", "<= 350 MiB", "not measured", "proportional set"])
        self.assertEqual(rows["BM_Open / BM_RawEvpOpen"], ["1.31", "<= 1.2", "MISSED", "opening"])
        self.assertEqual(rows["BM_RestoreBackup / BM_UnzipTool"], ["0.80", "-", "no goal"])

    def test_a_broken_goals_file_fails_with_its_line(self):
        done = self.run_tool("A / B | <= 1.2 | fine\nA / C | twice as fast | broken\n", "")
        self.assertEqual(done.returncode, 1)
        self.assertIn("goals line 2", done.stderr)

    def test_the_repository_goals_file_reads(self):
        with open(os.path.join(SOURCE_DIR, "bench", "goals.txt"), encoding="utf-8") as f:
            self.assertTrue(goals_table.read_goals(f))


if __name__ == "__main__":
    unittest.main()
