"""make_report.py rewrites docs/PERFORMANCE.md; what other programs or
people put into that file must outlive the rewrite.

    python3 bench/make_report_test.py
"""

import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing left beside the sources
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_report  # noqa: E402

NEW = """# Performance

New intro.

## Targets

new targets

## Notes

new notes

## Machine

new machine
"""

CASES = [
    # (what, old file, expected result of writing NEW over it)
    ("the soak's section stays after the section it followed; the generated ones are new",
     """# Performance

Old intro.

## Targets

old targets

## Notes

old notes

## Soak

soak figures

### Notes on this run

by hand

## Machine

old machine
""",
     """# Performance

New intro.

## Targets

new targets

## Notes

new notes

## Soak

soak figures

### Notes on this run

by hand

## Machine

new machine
"""),
    ("sections kept one after another stay in their order, wherever the new report puts its own",
     """# Performance

## Targets

old targets

## By hand

a remark

## Soak

soak figures
## Machine

old machine
""",
     """# Performance

New intro.

## Targets

new targets

## By hand

a remark

## Soak

soak figures

## Notes

new notes

## Machine

new machine
"""),
    ("a section at the end of the file stays at the end, apart from the one before it",
     """# Performance

## Machine

old machine

## Soak

soak figures""",
     """# Performance

New intro.

## Targets

new targets

## Notes

new notes

## Machine

new machine

## Soak

soak figures
"""),
    ("a \"## \" line in a code block belongs to its section",
     """# Performance

## Machine

old machine

```sh
## Machine
```
""",
     NEW),
    ("nothing else in the file: the new report as it is", "", NEW),
]


class KeepOtherSections(unittest.TestCase):
    def test_cases(self):
        for what, old, expected in CASES:
            with self.subTest(what):
                self.assertEqual(make_report.keep_other_sections(old, NEW), expected)


class WrittenOverAFile(unittest.TestCase):
    """The program itself, with no results at hand, over a file that holds
    a Soak section."""

    def run_report(self, tmp, out):
        subprocess.run([sys.executable, os.path.join(HERE, "make_report.py"), "--results", tmp,
                        "--build", tmp, "--out", out], check=True, capture_output=True)
        with open(out, encoding="utf-8") as fh:
            return fh.read()

    def test_soak_section_kept(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "PERFORMANCE.md")
            with open(out, "w", encoding="utf-8") as fh:
                fh.write("# Performance\n\n## Notes: where the time goes, and what would change it\n\nold\n\n"
                         "## Soak\n\n1000000 commands, 0 wrong\n\n## Machine\n\nold\n")
            text = self.run_report(tmp, out)
            self.assertIn("## Soak\n\n1000000 commands, 0 wrong\n\n## Machine\n", text)
            self.assertEqual(text.count("## Soak"), 1)
            self.assertIn("bench_service did not run.", text)
            self.assertEqual(self.run_report(tmp, out), text)


if __name__ == "__main__":
    unittest.main()
