"""The house's sizes: no source file of the command, the session or the
layer is over 500 lines, and no folder of theirs holds more than 20 source
files directly (headers count), so that each folder stays one concern a
reader takes in at once.

    check_sizes.py ROOT
"""
import os
import sys

FOLDERS = ("frontend", "session", "inet")
SOURCES = (".c", ".cpp", ".h", ".rc")
MAX_LINES = 500
MAX_FILES = 20


def main(root):
    faults = []
    for top in FOLDERS:
        for folder, _, names in os.walk(os.path.join(root, top)):
            sources = sorted(n for n in names if n.endswith(SOURCES))
            if len(sources) > MAX_FILES:
                faults.append(f"{os.path.relpath(folder, root)} holds {len(sources)} source files")
            for name in sources:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    lines = f.read().count(b"\n")
                if lines > MAX_LINES:
                    faults.append(f"{os.path.relpath(path, root)} has {lines} lines")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
