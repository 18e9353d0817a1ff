#!/usr/bin/env python3
"""README.txt of the Windows zip: the title and each section of README.md
whose heading names Windows (with the sections under it), with Windows line
ends.   Usage: windows_readme.py README.md README.txt"""
import re
import sys


def windows_sections(lines):
    heading = re.compile(r"^(#{1,6})\s+(.*)$")
    kept, keep_level, in_code = [], None, False
    for line in lines:
        if line.startswith("```"):
            in_code = not in_code
        match = None if in_code else heading.match(line)
        if match:
            level = len(match.group(1))
            if keep_level is not None and level <= keep_level:
                keep_level = None
            if keep_level is None and "Windows" in match.group(2):
                keep_level = level
        if keep_level is not None:
            kept.append(line)
    return kept


def main(source, target):
    with open(source, encoding="utf-8") as f:
        lines = f.read().splitlines()
    sections = windows_sections(lines)
    if not sections:
        sys.exit(f"{source}: no section about Windows")
    text = [lines[0], ""] + sections
    while text and not text[-1].strip():
        text.pop()
    with open(target, "w", encoding="utf-8", newline="\r\n") as f:
        f.write("\n".join(text) + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:])
