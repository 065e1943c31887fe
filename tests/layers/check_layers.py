#!/usr/bin/env python3
"""Fails when a product source includes a folder of a higher layer.

The layers, from the ground up: platform, state, fileio, device, net, app.
A file may include its own folder and the folders below it, never one above:
that keeps the dependency graph one-way, so a layer can be read, tested and
replaced without the ones on top of it.

Usage: check_layers.py SOURCE_ROOT
"""
import pathlib
import re
import sys

LAYERS = ["platform", "state", "fileio", "device", "net", "app"]
RANK = {name: i for i, name in enumerate(LAYERS)}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"', re.MULTILINE)


def violations(root: pathlib.Path):
    for layer in LAYERS:
        for path in sorted((root / layer).rglob("*")):
            if path.suffix not in (".h", ".hpp", ".cpp", ".c", ".mm"):
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for match in INCLUDE.finditer(text):
                target = match.group(1)
                if target in RANK and RANK[target] > RANK[layer]:
                    line = text.count("\n", 0, match.start()) + 1
                    yield (f"{path.relative_to(root)}:{line}: {layer}/ includes "
                           f'"{match.group(0).split(chr(34))[1]}" from {target}/, a layer above it')


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    missing = [layer for layer in LAYERS if not (root / layer).is_dir()]
    if missing:
        # A check that finds no files would pass for the wrong reason.
        print(f"check_layers: no folder {', '.join(missing)} under {root}", file=sys.stderr)
        return 2
    found = list(violations(root))
    for v in found:
        print(v)
    print(f"{len(found)} upward includes" if found else "layers: every include points down")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
