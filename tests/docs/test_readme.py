"""The README's first command, as a new user pastes it, once the build it
starts with is done: on a scratch tree it makes itself, the built tool
answered y ends with status 0 and the tree gone, and the scratch
directory goes too. The package steps (apt-get) and the build are left to
the package test and the build itself; what is run here is the README's
own text after them, so a README that drifts from the tool fails."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import common  # noqa: E402

BUILT = "./build/treeax"
AFTER_BUILD = "cmake --build build &&"


def first_command(readme):
    """The shell text of command 1 in the README's first sh block, its
    continuation lines joined."""
    block = re.search(r"^```sh\n(.*?)^```", readme, re.M | re.S)
    if not block:
        raise AssertionError("the README has no sh block")
    lines, taking = [], False
    for line in block.group(1).splitlines():
        if re.match(r"#\s*1\.", line):
            taking = True
            continue
        if taking and (not line.strip() or line.startswith("#")):
            break
        if taking:
            lines.append(line.strip())
    if not lines:
        raise AssertionError("no command 1 in the README's sh block")
    return " ".join(lines)


class FirstCommand(unittest.TestCase):
    def test_the_scratch_tree_goes_and_nothing_is_left_behind(self):
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            command = first_command(f.read())
        self.assertIn(AFTER_BUILD, command)
        self.assertIn(BUILT, command)
        demo = command.split(AFTER_BUILD, 1)[1].replace(BUILT, '"$TREEAX"')
        with tempfile.TemporaryDirectory(prefix="treeax-readme-") as scratch:
            env = dict(os.environ, TMPDIR=scratch, TREEAX=common.TREEAX)
            # No terminal: the tool's screen and echo stay out of the way,
            # and what the user would read is all on standard output.
            p = subprocess.run(["sh", "-c", demo], cwd=SOURCE, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                               timeout=120)
            left = os.listdir(scratch)
        m = re.fullmatch(rb"(.*)status 0\n(\S+)/zok is gone\n", p.stdout, re.S)
        self.assertIsNotNone(m, p.stdout + p.stderr)
        made = m.group(2).decode()
        self.assertEqual(os.path.dirname(made), scratch, "mktemp -d went elsewhere")
        self.assertEqual(m.group(1), common.warning(made + "/zok") + common.DONE)
        self.assertEqual(p.stderr, b"")
        self.assertEqual(p.returncode, 0)
        self.assertEqual(left, [], "the first command leaves its scratch directory behind")


if __name__ == "__main__":
    unittest.main()
