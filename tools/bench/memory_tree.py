#!/usr/bin/env python3
"""Seeds a home for the window's memory benchmark.

FILES files under HOME/Documents/tree in nested folders (8 x 8 x 8 leaves):
mostly small, 100 bytes to 8 KiB, with a few up to 4 MiB; a fifth of them
exact copies of other files, and some same-size near copies that differ in
one byte (the digest, not the size, has to tell them apart). A few entries
beside it give the home's other findings (a download, a cache). Content is
seeded, so the same arguments seed the same home.
"""

import itertools
import os
import random
import sys


def write(path: str, data: bytes) -> None:
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    with os.fdopen(os.open(path, flags, 0o644), "wb") as f:
        f.write(data)


def main() -> int:
    if len(sys.argv) != 3:
        print(f"usage: {sys.argv[0]} HOME FILES", file=sys.stderr)
        return 2
    home, total = sys.argv[1], int(sys.argv[2])
    rng = random.Random(20261216)
    root = os.path.join(home, "Documents", "tree")
    os.makedirs(root, mode=0o700)
    leaves = [os.path.join(root, f"a{a}", f"b{b}", f"c{c}") for a, b, c in itertools.product(range(8), repeat=3)]
    for leaf in leaves:
        os.makedirs(leaf, mode=0o755)

    def size() -> int:
        r = rng.random()
        if r < 0.995:
            return rng.randint(100, 8 * 1024)
        return rng.randint(64 * 1024, 4 * 1024 * 1024)

    copies = total // 5
    originals = total - copies
    near = originals // 50
    written = []
    count = 0

    def place(data: bytes) -> str:
        nonlocal count
        path = os.path.join(leaves[count % len(leaves)], f"f{count:07d}.bin")
        count += 1
        write(path, data)
        return path

    while len(written) < originals - near:
        written.append(place(rng.randbytes(size())))
    for _ in range(near):
        with open(rng.choice(written), "rb") as f:
            data = bytearray(f.read())
        data[rng.randrange(len(data))] ^= 0x01
        place(bytes(data))
    for _ in range(copies):
        with open(rng.choice(written), "rb") as f:
            place(f.read())

    for folder, name, length in (("Downloads", "installer.dmg", 3 << 20),
                                 ("Library/Caches/com.example.viewer", "cache.db", 2 << 20)):
        os.makedirs(os.path.join(home, folder), mode=0o700, exist_ok=True)
        write(os.path.join(home, folder, name), rng.randbytes(length))
    print(f"{count} files in {len(leaves)} leaf folders under {root}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
