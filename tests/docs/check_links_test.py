#!/usr/bin/python3
"""scripts/check-links on a small tree of its own.

The tree's pages use what the real ones do (links between README and docs/, anchors of accented and
repeated headings, a heading with code in it, backticked paths, and words that look like paths but
are not); it must pass as it is. Each case then adds one line to one page and must be reported,
with its page and line, and the check must fail.
"""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(__file__).resolve().parents[2] / "scripts" / "check-links"

FILES = {
    "README.md": """# Demo

![The window](docs/shot.png)

Read [the guide](docs/guide.md), its [advanced settings](docs/guide.md#réglages-avancés) and
[second notes](docs/guide.md#notes-1), [the keys](docs/guide.md#keys-ctrlq), [the table](docs/guide.md#the-route_command-table),
the [layout](#layout) and [the code](docs/guide.md#shellcall-and-emphasis-linked).
Also [a site](https://example.org/gone.md) and [mail](mailto:someone@example.org).

## Layout

Sources in `src/app.cpp` and `src/`, pages in `docs/`, the check in `scripts/`, set up by
`./scripts/setup` with `tools/node.lock`. Not paths: `build/app.png`, `build-release/x.deb`,
`tools/node/bin/node`, `node_modules/vite/package.json`,
`~/.local`, `/usr/bin`, `scripts/setup --quick`, `src/*.cpp`, `Xft/DPI`, `bin/`, `--suite`,
`https://example.org/gone.md`, `shell::Call`, `e2e.keyboard`, `../outside.md`, `a<b>/c.md`.
A link in code is code: `[x](nowhere.md)`.

```sh
[not a link](gone.md) `src/gone.cpp`
# Not a heading
```
""",
    "docs/guide.md": """# Guide

Back to [the README](../README.md#demo) and [its layout](../README.md#layout).

## Réglages avancés
## Notes
## Notes
## `shell::Call` and *emphasis* [linked](https://example.org) ##
## Keys: <kbd>Ctrl</kbd>+Q
## The `route_command` table
""",
    "docs/shot.png": "",
    "src/app.cpp": "",
    "scripts/setup": "",
    "tools/node.lock": "",
}

# (what is wrong, the page, the line added to it, what the report must say)
FAULTS = [
    ("a dead link", "README.md", "[gone](docs/missing.md)", "docs/missing.md does not exist"),
    ("a link from docs/ read from the root", "docs/guide.md", "[readme](README.md)",
     "README.md does not exist"),
    ("a dead image", "docs/guide.md", "![shot](shot.jpg)", "shot.jpg does not exist"),
    ("a dead anchor in the page", "README.md", "[x](#nowhere)", "makes #nowhere"),
    ("a dead anchor in another page", "README.md", "[x](docs/guide.md#notes-2)",
     "no heading of docs/guide.md makes #notes-2"),
    ("an accented heading's anchor without its accents", "README.md",
     "[x](docs/guide.md#reglages-avances)", "makes #reglages-avances"),
    ("a dead anchor from docs/ into the README", "docs/guide.md", "[x](../README.md#guide)",
     "no heading of README.md makes #guide"),
    ("a missing backticked file", "README.md", "See `src/gone.cpp`.",
     "`src/gone.cpp` does not exist"),
    ("a missing backticked folder", "docs/guide.md", "In `docs/old/`.",
     "`docs/old/` does not exist"),
    ("a missing source file under a folder that is not there", "README.md", "Run `lib/tool.py`.",
     "`lib/tool.py` does not exist"),
]


class CheckLinks(unittest.TestCase):
    def setUp(self):
        self.root = Path(self.enterContext(tempfile.TemporaryDirectory()))
        for name, text in FILES.items():
            (self.root / name).parent.mkdir(parents=True, exist_ok=True)
            (self.root / name).write_text(text, encoding="utf-8")

    def check(self):
        return subprocess.run([sys.executable, CHECK, self.root], capture_output=True, text=True,
                              check=False)

    def test_the_tree_passes(self):
        result = self.check()
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)

    def test_each_fault_is_reported_where_it_is(self):
        for fault, page, line, report in FAULTS:
            with self.subTest(fault):
                self.setUp()
                text = FILES[page]
                (self.root / page).write_text(text + line + "\n", encoding="utf-8")
                result = self.check()
                self.assertEqual(result.returncode, 1, result.stdout)
                where = f"{page}:{text.count(chr(10)) + 1}: "
                self.assertEqual([l for l in result.stdout.splitlines() if l],
                                 [l for l in result.stdout.splitlines() if l.startswith(where)],
                                 "only the added line is reported")
                self.assertIn(report, result.stdout)

    def test_a_missing_readme(self):
        (self.root / "README.md").unlink()
        result = self.check()
        self.assertEqual(result.returncode, 1)
        self.assertIn("README.md: missing", result.stdout)


if __name__ == "__main__":
    unittest.main()
