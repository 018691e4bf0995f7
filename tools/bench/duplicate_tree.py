#!/usr/bin/env python3
"""Seeds a home with exact-duplicate pairs for the window's cleanup benchmark.

COPIES pairs under HOME/Documents/pairs, a hundred to a folder: each pair a
"keep-N.bin" and a "copy-N.bin" of the same content, 1 to 4 KiB, seeded, so
the same arguments seed the same home. A search for "copy-" shows exactly the
copies; the keepers stay.
"""

import os
import random
import sys


def write(path: str, data: bytes) -> None:
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    with os.fdopen(os.open(path, flags, 0o644), "wb") as f:
        f.write(data)


def main() -> int:
    if len(sys.argv) != 3:
        print(f"usage: {sys.argv[0]} HOME COPIES", file=sys.stderr)
        return 2
    home, copies = sys.argv[1], int(sys.argv[2])
    rng = random.Random(20261217)
    root = os.path.join(home, "Documents", "pairs")
    os.makedirs(root, mode=0o700)
    for n in range(copies):
        folder = os.path.join(root, f"p{n // 100:04d}")
        if n % 100 == 0:
            os.makedirs(folder, mode=0o755)
        data = rng.randbytes(rng.randint(1024, 4096))
        write(os.path.join(folder, f"keep-{n:06d}.bin"), data)
        write(os.path.join(folder, f"copy-{n:06d}.bin"), data)
    print(f"{copies} pairs under {root}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
