#!/usr/bin/env python3
"""Builds a synthetic tree for the scan benchmark.

FILES files in nested folders (16 x 16 x 8 leaf folders), a fifth of them
extra copies of other files of the tree. Sizes come from a small set so
that many files share a size without sharing content (the partial digest
has to tell them apart), and some pairs share their first and last 64 KiB
but differ in the middle (only the full digest tells). Content is seeded,
so the same arguments build the same tree.
"""

import os
import random
import sys


def main() -> int:
    if len(sys.argv) < 2:
        print(f"usage: {sys.argv[0]} ROOT [FILES]", file=sys.stderr)
        return 2
    root = sys.argv[1]
    total = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    rng = random.Random(20261215)
    os.makedirs(root, mode=0o700, exist_ok=False)

    leaves = []
    for a in range(16):
        for b in range(16):
            for c in range(8):
                leaf = os.path.join(root, f"p{a:02d}", f"q{b:02d}", f"r{c}")
                os.makedirs(leaf, mode=0o755)
                leaves.append(leaf)

    # Mostly small files, a tail of larger ones; few distinct sizes each.
    small = [rng.randint(1, 16_384) for _ in range(4_000)]
    medium = [rng.randint(65_536, 400_000) for _ in range(300)]
    large = [rng.randint(1 << 20, 6 << 20) for _ in range(12)]

    def pick_size() -> int:
        r = rng.random()
        if r < 0.94:
            return rng.choice(small)
        if r < 0.995:
            return rng.choice(medium)
        return rng.choice(large)

    copies = total // 5
    originals = total - copies
    written = []  # (path, size) of the originals
    counter = 0

    def place(data: bytes) -> str:
        nonlocal counter
        leaf = leaves[counter % len(leaves)]
        path = os.path.join(leaf, f"f{counter:06d}.bin")
        counter += 1
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
        try:
            view = memoryview(data)
            while view:
                n = os.write(fd, view)
                view = view[n:]
        finally:
            os.close(fd)
        return path

    near_misses = 0
    while len(written) < originals:
        size = pick_size()
        data = rng.randbytes(size)
        written.append((place(data), size))
        # Now and then a same-size twin that differs only in the middle.
        if size > 200_000 and near_misses < 200 and len(written) < originals:
            twin = bytearray(data)
            twin[size // 2] ^= 0xFF
            written.append((place(bytes(twin)), size))
            near_misses += 1

    for _ in range(copies):
        source, _size = rng.choice(written)
        with open(source, "rb") as f:
            place(f.read())

    print(f"{counter} files in {len(leaves)} leaf folders under {root}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
