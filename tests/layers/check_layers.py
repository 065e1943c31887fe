#!/usr/bin/env python3
"""Fails when a product source includes a folder of a higher layer.

FOLDERS is the one table of the layers, from the ground up. A file may
include its own folder and the folders listed before it, never one listed
after it: that keeps the dependency graph one-way, so a layer can be read,
tested and replaced without the ones on top of it. Every product source must
sit directly in a listed folder (a file left in net/ itself, or a new folder
that the table does not place, fails), and every include of a product folder
must name a listed one.

Usage: check_layers.py SOURCE_ROOT
"""
import pathlib
import re
import sys

FOLDERS = [
    "platform",      # the macOS calls and their Linux stand-ins
    "state",         # AppData, the operator's record, files, the log's output
    "fileio",        # the firmware buffer and the temp firmware file
    "device",        # the device tool, identity reads, USB presence
    "net/settings",  # the settings file and the client identity
    "net/context",   # the network library's contexts and their shared profile
    "net/frame",     # the 256-byte sync frame and its queue
    "net/download",  # the HTTPS firmware download
    "net/command",   # the server's commands and the firmware job
    "net/link",      # the sync link: connection, supervision, reports
    "app",           # entry, daemon, start-up and stop, the operator's questions
]
RANK = {name: i for i, name in enumerate(FOLDERS)}
ROOTS = sorted({name.split("/")[0] for name in FOLDERS})
SUFFIXES = (".h", ".hpp", ".cpp", ".c", ".mm")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def folder_of(relative: str):
    """The listed folder that holds the path `relative` directly, if any."""
    parent = relative.rsplit("/", 1)[0] if "/" in relative else ""
    return parent if parent in RANK else None


def violations(root: pathlib.Path):
    for top in ROOTS:
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in SUFFIXES:
                continue
            rel = path.relative_to(root).as_posix()
            source = folder_of(rel)
            if source is None:
                yield f"{rel}: not in a folder that the layer table places"
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for match in INCLUDE.finditer(text):
                included = match.group(1)
                if included.split("/")[0] not in ROOTS:
                    continue
                line = text.count("\n", 0, match.start()) + 1
                target = folder_of(included)
                if target is None:
                    yield (f'{rel}:{line}: includes "{included}", which is in no folder '
                           f"that the layer table places")
                elif RANK[target] > RANK[source]:
                    yield (f'{rel}:{line}: {source}/ includes "{included}" from {target}/, '
                           f"a layer above it")


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    missing = [name for name in FOLDERS if not (root / name).is_dir()]
    if missing:
        # A check that finds no files would pass for the wrong reason.
        print(f"check_layers: no folder {', '.join(missing)} under {root}", file=sys.stderr)
        return 2
    found = list(violations(root))
    for v in found:
        print(v)
    print(f"{len(found)} layer faults" if found else "layers: every include points down")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
