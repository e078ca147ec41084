#!/usr/bin/env python3
"""Every relative link of the checkout's Markdown files leads somewhere.

The files are README.md, docs/*.md and the README.md files under src/ and
tests/ (npm's node_modules left out). A link to a file must name one that
exists, relative to the file that links; a link with #anchor must also name
a heading of its target as GitHub makes anchors of headings. Links with a
scheme (https:, mailto:) are not followed. Code spans and fenced blocks are
text, not links.

Before it judges the checkout, the checker runs on a small tree of its own
with one good link of each kind and one broken one of each kind, so a checker
that stopped finding faults fails here too.

Usage: markdown_links_test.py [CHECKOUT]   (default: $SOURCE_DIR)
"""

import os
import re
import sys
import tempfile

INLINE = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
FENCE = re.compile(r"^ {0,3}(```|~~~)")
CODE_SPAN = re.compile(r"(`+).+?\1")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def markdown_files(root):
    """The checked files, relative to root, sorted."""
    found = []
    if os.path.isfile(os.path.join(root, "README.md")):
        found.append("README.md")
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        found += sorted("docs/" + name for name in os.listdir(docs) if name.endswith(".md"))
    for top in ("src", "tests"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d != "node_modules" and not d.startswith("."))
            if "README.md" in files:
                found.append(os.path.relpath(os.path.join(folder, "README.md"), root))
    return found


def prose_lines(text, blank_code=True):
    """(line number, line) of each line outside fenced blocks, with code
    spans blanked out unless blank_code is false."""
    fence = None
    for number, line in enumerate(text.split("\n"), start=1):
        opening = FENCE.match(line)
        if fence:
            if opening and opening.group(1) == fence:
                fence = None
            continue
        if opening:
            fence = opening.group(1)
            continue
        yield number, CODE_SPAN.sub("", line) if blank_code else line


def anchor_of(heading):
    """GitHub's anchor for a heading's text: lower case, punctuation dropped
    (hyphens and underscores kept), each blank a hyphen."""
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    """Every anchor that the headings of a Markdown file give, repeated ones
    numbered as GitHub numbers them."""
    seen = {}
    result = set()
    with open(path, encoding="utf-8") as f:
        for _, line in prose_lines(f.read(), blank_code=False):
            match = HEADING.match(line)
            if not match:
                continue
            base = anchor_of(match.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            result.add(base if count == 0 else f"{base}-{count}")
    return result


def links(path):
    """(line number, target) of each link in a Markdown file."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for number, line in prose_lines(text):
        for match in INLINE.finditer(line):
            yield number, match.group(1)
        reference = REFERENCE.match(line)
        if reference:
            yield number, reference.group(1)


def broken_links(root):
    """One line per link that does not resolve, as FILE:LINE: TARGET: why."""
    faults = []
    heading_cache = {}
    for name in markdown_files(root):
        source = os.path.join(root, name)
        for number, target in links(source):
            if not target or SCHEME.match(target):
                continue
            path, _, anchor = target.partition("#")
            path = path.split("?", 1)[0]
            if path.startswith("/"):
                resolved = os.path.join(root, path.lstrip("/"))
            elif path:
                resolved = os.path.join(os.path.dirname(source), path)
            else:
                resolved = source
            resolved = os.path.normpath(resolved)
            where = f"{name}:{number}: {target}"
            if not os.path.exists(resolved):
                faults.append(f"{where}: no such file")
                continue
            if not anchor:
                continue
            if not resolved.endswith(".md") or not os.path.isfile(resolved):
                faults.append(f"{where}: an anchor into a file that is not Markdown")
                continue
            if resolved not in heading_cache:
                heading_cache[resolved] = anchors(resolved)
            if anchor.lower() not in heading_cache[resolved]:
                faults.append(f"{where}: no heading with that anchor")
    return faults


def write(root, name, text):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def self_check():
    """The checker on a tree with known faults: it must name each of them
    and nothing else. Returns the differences, one line each."""
    with tempfile.TemporaryDirectory() as root:
        write(root, "LICENSE", "text\n")
        write(root, "README.md", "\n".join([
            "# Top",
            "[good file](LICENSE) [good doc](docs/a.md) [good anchor](docs/a.md#the-engine-behind-make-run)",
            "[repeated heading](docs/a.md#again-1) [own heading](#top) [web](https://example.org/x)",
            "[missing file](docs/missing.md)",
            "[missing anchor](docs/a.md#no-such-part)",
            "`[in a code span](nowhere.md)`",
            "```",
            "[in a fence](nowhere.md)",
            "```",
            "[ref]: docs/gone.md",
            "",
        ]))
        write(root, "docs/a.md", "\n".join([
            "# A",
            "## The engine behind `make run`",
            "## Again",
            "## Again",
            "[up](../README.md#top) [up, broken](../README.md#bottom)",
            "",
        ]))
        write(root, "tests/x/README.md", "[sibling](../../docs/a.md) [wrong depth](../docs/a.md)\n")
        write(root, "tests/browser/node_modules/p/README.md", "[not ours](nowhere.md)\n")
        want = [
            "README.md:4: docs/missing.md: no such file",
            "README.md:5: docs/a.md#no-such-part: no heading with that anchor",
            "README.md:10: docs/gone.md: no such file",
            "docs/a.md:5: ../README.md#bottom: no heading with that anchor",
            "tests/x/README.md:1: ../docs/a.md: no such file",
        ]
        got = broken_links(root)
        return [f"checker missed: {line}" for line in want if line not in got] + [
            f"checker reported wrongly: {line}" for line in got if line not in want]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("SOURCE_DIR", "")
    if not root:
        print(__doc__.strip().split("\n")[-1], file=sys.stderr)
        return 2
    differences = self_check()
    for line in differences:
        print(f"FAILED: {line}")
    faults = broken_links(root)
    for line in faults:
        print(f"FAILED: broken link: {line}")
    checked = markdown_files(root)
    if not checked:
        print(f"FAILED: no Markdown files found under {root}")
        return 1
    if differences or faults:
        return 1
    print(f"{len(checked)} Markdown files, every relative link resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main())
