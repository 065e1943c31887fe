#!/usr/bin/env python3
"""The layer check itself: each fault it exists for fails it, on a small
tree made in a temporary folder, and a clean tree passes."""
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import check_layers  # noqa: E402

# name, files to add to a tree that holds every listed folder, exit status
CASES = [
    ("clean", {"net/link/a.cpp": '#include "net/frame/b.h"\n#include "state/c.h"\n'}, 0),
    ("upward_include", {"net/download/a.cpp": '#include "net/link/b.h"\n'}, 1),
    ("ground_reaches_up", {"state/a.h": '#include "app/b.h"\n'}, 1),
    ("file_left_in_net", {"net/a.cpp": '#include "state/b.h"\n'}, 1),
    ("unplaced_folder", {"net/extra/a.cpp": "int a;\n"}, 1),
    ("include_of_unplaced_folder", {"app/a.cpp": '#include "net/b.h"\n'}, 1),
    ("system_and_test_includes_pass", {"app/a.cpp": '#include <net/if.h>\n#include "tests/x.h"\n'}, 0),
]


def run(files):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for folder in check_layers.FOLDERS:
            (root / folder).mkdir(parents=True, exist_ok=True)
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        return subprocess.run([sys.executable, str(HERE / "check_layers.py"), tmp],
                              capture_output=True, text=True)


def main() -> int:
    failed = 0
    for name, files, expected in CASES:
        result = run(files)
        ok = result.returncode == expected
        print(f"{'ok  ' if ok else 'FAIL'} {name}: exit {result.returncode}, expected {expected}")
        if not ok:
            print(result.stdout + result.stderr)
            failed += 1
    with tempfile.TemporaryDirectory() as tmp:
        missing = subprocess.run([sys.executable, str(HERE / "check_layers.py"), tmp],
                                 capture_output=True, text=True).returncode
    print(f"{'ok  ' if missing == 2 else 'FAIL'} missing_folders: exit {missing}, expected 2")
    failed += missing != 2
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
