"""Every relative link between the project's markdown documents leads to a
file or directory of the source tree, and a link to a heading (#part) to a
heading that the document really has, as a forge renders it. A document that
is moved or a heading that is reworded otherwise leaves readers at a dead
end, and nothing else would notice."""

import os
import re
import tempfile
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

# Inline links and images, [text](target "title"), and reference
# definitions, [label]: target.
INLINE = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+[\"'(][^)]*)?\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s.*)?$")
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")


def documents(top):
    """The markdown files of the tree at top, build directories, hidden
    ones and the packages npm installs for the bench left out, as paths
    relative to top."""
    found = []
    for root, dirs, files in os.walk(top):
        rel = os.path.relpath(root, top)
        dirs[:] = sorted(d for d in dirs
                         if not d.startswith(".") and d != "node_modules"
                         and not (rel == "." and d.startswith("build")))
        found += [os.path.normpath(os.path.join(rel, f)) for f in sorted(files) if f.endswith(".md")]
    return found


def prose(text):
    """The lines of a document outside fenced code blocks, with their
    numbers; code spans are blanked, since a link shown as code is none."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        m = FENCE.match(line)
        if fence:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                fence = None
            continue
        if m:
            fence = m.group(1)
            continue
        yield number, CODE_SPAN.sub(lambda c: " " * len(c.group(0)), line)


def slug(heading):
    """The anchor a forge gives a heading: its text as rendered, lower case,
    punctuation other than - and _ dropped, each blank a -."""
    text = CODE_SPAN.sub(lambda c: c.group(2), heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link shows its text
    text = re.sub(r"[*_]{1,3}(\S(?:.*?\S)?)[*_]{1,3}", r"\1", text)  # emphasis
    text = re.sub(r"<[^>]+>", "", text)
    return re.sub(r"[^\w\- ]", "", text.lower()).replace(" ", "-")


def anchors(text):
    """Every anchor of a document: a slug per heading, the second of two
    equal ones with -1, the third with -2, and so on."""
    seen, out = {}, set()
    fence = None
    for line in text.splitlines():
        m = FENCE.match(line)
        if fence or m:
            if fence is None:
                fence = m.group(1)
            elif m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                fence = None
            continue
        h = HEADING.match(line)
        if h:
            base = slug(h.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            out.add(base if n == 0 else "%s-%d" % (base, n))
    return out


def links(text):
    """(line number, target) for every link written in the prose."""
    for number, line in prose(text):
        for m in INLINE.finditer(line):
            yield number, m.group(1)
        m = REFERENCE.match(line)
        if m:
            yield number, m.group(1)


def external(target):
    return re.match(r"^[A-Za-z][A-Za-z0-9+.-]*:", target) is not None or target.startswith("//")


def broken(top):
    """(document, line, target, why) for each relative link under top that
    does not resolve, and the number of relative links looked at."""
    faults, count = [], 0
    texts = {}

    def read(rel):
        if rel not in texts:
            with open(os.path.join(top, rel), encoding="utf-8") as f:
                texts[rel] = f.read()
        return texts[rel]

    for doc in documents(top):
        for number, target in links(read(doc)):
            if not target or external(target):
                continue
            count += 1
            path, _, fragment = target.partition("#")
            path = urllib.parse.unquote(path)
            if path.startswith("/"):
                faults.append((doc, number, target, "absolute: it leads nowhere once the tree is elsewhere"))
                continue
            goal = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
            if goal == ".." or goal.startswith(".." + os.sep):
                faults.append((doc, number, target, "leads out of the source tree"))
                continue
            full = os.path.join(top, goal)
            if not os.path.exists(full):
                faults.append((doc, number, target, "no such file or directory: %s" % goal))
                continue
            if fragment:
                if not goal.endswith(".md") or not os.path.isfile(full):
                    faults.append((doc, number, target, "a heading asked of what is no document"))
                elif urllib.parse.unquote(fragment).lower() not in anchors(read(goal)):
                    faults.append((doc, number, target, "%s has no heading #%s" % (goal, fragment)))
    return faults, count


class Links(unittest.TestCase):
    def test_every_relative_link_of_the_documents_resolves(self):
        docs = documents(SOURCE)
        self.assertIn("README.md", docs)
        self.assertIn(os.path.join("docs", "design.md"), docs)
        faults, count = broken(SOURCE)
        # The README leads on to the other documents; with none found the
        # scan itself has gone wrong.
        self.assertGreater(count, 0, "no relative link found in %s" % docs)
        self.assertEqual([], ["%s:%d: (%s) %s" % f for f in faults])


class Checker(unittest.TestCase):
    """The scan above on small trees whose faults are known."""

    def tree(self, files):
        top = tempfile.TemporaryDirectory()
        self.addCleanup(top.cleanup)
        for rel, text in files.items():
            path = os.path.join(top.name, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return top.name

    def faults(self, files):
        found, _count = broken(self.tree(files))
        return [(doc, line, target) for doc, line, target, _why in found]

    def test_links_that_lead_nowhere_are_found(self):
        cases = [
            ("a missing file", "[x](gone.md)\n", 1, "gone.md"),
            ("a missing file in a subdirectory", "[x](sub/gone.md)\n", 1, "sub/gone.md"),
            ("a heading the target lacks", "[x](sub/doc.md#nowhere)\n", 1, "sub/doc.md#nowhere"),
            ("a heading of this document it lacks", "# Top\n[x](#bottom)\n", 2, "#bottom"),
            ("a reference definition", "[x]: gone.md\n", 1, "gone.md"),
            ("a link out of the tree", "[x](../outside.md)\n", 1, "../outside.md"),
            ("an absolute link", "[x](/sub/doc.md)\n", 1, "/sub/doc.md"),
            ("a heading asked of a source file", "[x](code.h#top)\n", 1, "code.h#top"),
            ("a second link on the line", "[ok](sub/doc.md) and [x](gone.md)\n", 1, "gone.md"),
            ("a link after a code block", "```\n[y](sub/doc.md)\n```\n[x](gone.md)\n", 4, "gone.md"),
        ]
        for what, text, line, target in cases:
            with self.subTest(what):
                files = {"README.md": text, "sub/doc.md": "# Doc\n", "code.h": ""}
                self.assertEqual(self.faults(files), [("README.md", line, target)])

    def test_links_that_resolve_are_not_faults(self):
        files = {
            "README.md": "# The tool\n\n## Exit status\n\n## Exit status\n\n"
                         "[a](sub/doc.md) [b](sub/doc.md#what-it-does-and-why) [c](#exit-status-1)\n"
                         "[d](sub/) [e](#the-tool) [f](https://example.org/x.md) [g](mailto:a@b)\n"
                         "[h](sub/doc.md \"a title\") [i](code.h)\n",
            "sub/doc.md": "# What it *does*, and `why`\n\n[back](../README.md#exit-status)\n",
            "code.h": "",
        }
        self.assertEqual(self.faults(files), [])

    def test_links_shown_as_code_are_no_links(self):
        text = "`[x](gone.md)`\n\n```\n[y](gone.md)\n```\n\n~~~~\n```\n[z](gone.md)\n~~~~\n"
        self.assertEqual(self.faults({"README.md": text}), [])

    def test_build_and_hidden_directories_are_not_scanned(self):
        files = {"README.md": "[ok](docs/a.md)\n", "docs/a.md": "",
                 "build-x/b.md": "[x](gone.md)\n", ".git/c.md": "[x](gone.md)\n",
                 "docs/build/d.md": "[x](gone.md)\n", "bench/node_modules/p/e.md": "[x](gone.md)\n"}
        self.assertEqual(self.faults(files), [("docs/build/d.md", 1, "gone.md")])


if __name__ == "__main__":
    unittest.main()
