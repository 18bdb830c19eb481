#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every relative link in README.md and docs/*.md names a file that exists, and a link with #anchor a heading of
that file (as GitHub makes anchors from headings); README stays on one screen's worth of lines. Links and headings
inside code (fenced blocks, `spans`) do not count. Before the tree it checks itself on a small fixture with one
fault of each kind, so that a checker that finds nothing fails.
Usage: links_test.py SOURCE_DIR"""
import pathlib
import re
import sys
import tempfile

README_MOST_LINES = 250  # README is the first screen: what it is, try it, which tool, the real robots

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(([^()\s]*)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")


def prose_lines(text):
    """(line number, line) outside fenced code blocks, with inline code spans blanked."""
    inside = None
    for number, line in enumerate(text.splitlines(), 1):
        fence = FENCE.match(line)
        if fence:
            if inside is None:
                inside = fence.group(1)
            elif fence.group(1) == inside:
                inside = None
            continue
        if inside is None:
            yield number, line


def slug(heading):
    """GitHub's anchor for a heading: lower case, code marks and punctuation dropped, each space a hyphen."""
    text = heading.strip().lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    """The anchors of a Markdown file's headings; a repeated heading gets -1, -2, ... as on GitHub."""
    seen = {}
    result = set()
    for _, line in prose_lines(path.read_text(encoding="utf-8")):
        match = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not match:
            continue
        base = slug(match.group(1))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


def check(files):
    """One message per link that does not resolve: 'FILE:LINE: link TARGET: what is wrong'."""
    faults = []
    cache = {}
    for path in files:
        for number, line in prose_lines(path.read_text(encoding="utf-8")):
            for match in LINK.finditer(CODE_SPAN.sub("", line)):
                target = match.group(1)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):  # https:, mailto:: not this check's
                    continue
                name, _, anchor = target.partition("#")
                where = f"{path}:{number}: link {target}"
                resolved = (path.parent / name).resolve() if name else path.resolve()
                if not resolved.exists():
                    faults.append(f"{where}: no file {resolved}")
                    continue
                if not anchor:
                    continue
                if resolved.suffix != ".md":
                    faults.append(f"{where}: an anchor into {resolved.name}, which is not Markdown")
                    continue
                if resolved not in cache:
                    cache[resolved] = anchors(resolved)
                if anchor not in cache[resolved]:
                    faults.append(f"{where}: no heading with the anchor #{anchor} in {resolved.name}")
    return faults


def self_test():
    """The checker on a fixture with one fault of each kind and the forms that must pass."""
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        (root / "docs").mkdir()
        (root / "docs" / "a.md").write_text(
            "# A page\n\n## Live view: `--watch`\n\n## Notes\n\n## Notes\n\n```sh\n# not a heading\n```\n")
        (root / "README.md").write_text(
            "# Top\n\n"
            "[ok](docs/a.md) [ok](docs/a.md#live-view---watch) [ok](docs/a.md#notes-1) [ok](#top)\n"
            "![ok](docs/a.md) [web](https://example.org/x) `[in code](nowhere.md)`\n"
            "```\n[in a block](nowhere.md)\n```\n"
            "[missing file](docs/b.md)\n"
            "[missing anchor](docs/a.md#not-a-heading)\n"
            "[anchor in a fence](docs/a.md#not-a-heading-1)\n"
            "[local anchor](#nothing)\n")
        faults = check([root / "README.md", root / "docs" / "a.md"])
        expected = [("README.md:8: link docs/b.md", "no file"),
                    ("README.md:9: link docs/a.md#not-a-heading", "no heading with the anchor #not-a-heading"),
                    ("README.md:10: link docs/a.md#not-a-heading-1", "no heading"),
                    ("README.md:11: link #nothing", "no heading with the anchor #nothing in README.md")]
        ok = len(faults) == len(expected) and all(
            where in fault and what in fault for fault, (where, what) in zip(faults, expected))
        if not ok:
            print("FAILED: the checker on its fixture found\n  " + "\n  ".join(faults) +
                  "\nwhere it should have found, in order:\n  " + "\n  ".join(w + ": " + x for w, x in expected))
        return ok


def main():
    if len(sys.argv) != 2:
        print(__doc__.splitlines()[-1], file=sys.stderr)
        return 2
    if not self_test():
        return 1
    source = pathlib.Path(sys.argv[1]).resolve()
    readme = source / "README.md"
    files = [readme] + sorted((source / "docs").glob("*.md"))
    faults = check(files)
    lines = len(readme.read_text(encoding="utf-8").splitlines())
    if lines > README_MOST_LINES:
        faults.append(f"{readme}: {lines} lines, more than {README_MOST_LINES}: move detail to docs/ or the man pages")
    for fault in faults:
        print("FAILED: " + fault)
    if faults:
        print(f"{len(faults)} faults in {len(files)} files")
        return 1
    print(f"links checked in {len(files)} files: every one resolves; README.md has {lines} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
