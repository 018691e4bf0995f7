#!/usr/bin/env python3
"""Builds the seeded tree the peer benchmark scans.

    peer_tree.py ROOT [--files N] [--bytes B] [--seed S]

N files (default 60,000) of about B bytes in all (default 2,000,000,000) in a
three-level folder tree of about 30 files per leaf. A fifth of the files are
copies of others (duplicate groups of two to four); most sizes come from a
small set, so many files share a size without sharing content, and some
same-size pairs share their first and last 64 KiB and differ only in the
middle. The same arguments build the same tree, byte for byte.
"""

import argparse
import os
import random
import sys


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--files", type=int, default=60_000)
    parser.add_argument("--bytes", type=int, default=2_000_000_000)
    parser.add_argument("--seed", type=int, default=20261215)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    os.makedirs(args.root, mode=0o755, exist_ok=False)

    leaves_wanted = max(1, args.files // 30)
    fan = max(2, round(leaves_wanted ** (1 / 3)))
    leaves = []
    for a in range(fan):
        for b in range(fan):
            for c in range(max(1, leaves_wanted // (fan * fan))):
                leaf = os.path.join(args.root, f"p{a:02d}", f"q{b:02d}", f"r{c:02d}")
                os.makedirs(leaf, mode=0o755)
                leaves.append(leaf)

    # Mostly small files and a tail of large ones, scaled to the byte target.
    small = [rng.randint(1, 16_384) for _ in range(4_000)]
    medium = [rng.randint(65_536, 400_000) for _ in range(300)]
    large = [rng.randint(1 << 20, 6 << 20) for _ in range(12)]
    head = 0.94 * sum(small) / len(small)
    tail = 0.055 * sum(medium) / len(medium) + 0.005 * sum(large) / len(large)
    # Only the larger sizes move, so the small ones keep colliding.
    factor = max(0.01, (args.bytes / max(1, args.files) - head) / tail)
    medium = [max(1, int(s * factor)) for s in medium]
    large = [max(1, int(s * factor)) for s in large]

    def pick_size() -> int:
        r = rng.random()
        if r < 0.94:
            return rng.choice(small)
        if r < 0.995:
            return rng.choice(medium)
        return rng.choice(large)

    counter = 0

    def place(data: bytes) -> None:
        nonlocal counter
        leaf = leaves[counter % len(leaves)]
        path = os.path.join(leaf, f"f{counter:07d}.bin")
        counter += 1
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)

    originals = args.files - args.files // 5
    kept = []  # a sample of originals to copy
    near_misses = 0
    made = 0
    while made < originals:
        size = pick_size()
        data = rng.randbytes(size)
        place(data)
        made += 1
        if len(kept) < 20_000 or rng.random() < 0.05:
            kept.append(data)
            if len(kept) > 20_000:
                kept.pop(rng.randrange(len(kept)))
        if size > 200_000 and near_misses < 200 and made < originals:
            twin = bytearray(data)
            twin[size // 2] ^= 0xFF
            place(bytes(twin))
            made += 1
            near_misses += 1

    while counter < args.files:
        source = rng.choice(kept)
        for _ in range(min(rng.choice((1, 1, 1, 2, 3)), args.files - counter)):
            place(source)

    total = sum(os.path.getsize(os.path.join(d, f)) for d in leaves for f in os.listdir(d))
    print(f"{counter} files, {total} bytes in {len(leaves)} leaf folders under {args.root}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
