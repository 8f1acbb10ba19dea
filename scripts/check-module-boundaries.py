#!/usr/bin/env python3
"""Refuses an include of another module's detail/ header.

What a module offers other modules lies in src/<module>/ (and its component folders); what lies
under a detail/ folder is for the module itself, its tests, its test peer and its benchmarks.
Prints each offending include and exits 1 when there is one.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([^"]*)"', re.MULTILINE)
# Test peers that stand in for a module's peer and drive its internals.
PEER_OWNERS = {"viewer": "webrtc"}


def owner_of(path: pathlib.Path) -> str | None:
    parts = path.relative_to(ROOT).parts
    if parts[0] == "src":
        return parts[1]
    if parts[0] == "tests":
        if parts[1] == "peers" and len(parts) > 2:
            return PEER_OWNERS.get(parts[2], "peers")
        return parts[1]
    if parts[0] == "bench":
        return path.stem.split("_", 1)[0]
    return None


def refused_includes() -> list[str]:
    """"path:line: includes ..." for each include of another module's detail/ header."""
    refused = []
    for folder in ("src", "tests", "bench"):
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h"):
                continue
            owner = owner_of(path)
            text = path.read_text(errors="replace")
            for match in INCLUDE.finditer(text):
                module, rest = match.group(1), match.group(2)
                if "detail/" in rest and module != owner:
                    line = text.count("\n", 0, match.start()) + 1
                    refused.append(f"{path.relative_to(ROOT)}:{line}: "
                                   f"includes {module}/{rest}, an internal header of {module}")
    return refused


def main() -> int:
    refused = refused_includes()
    for entry in refused:
        print(entry)
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
