#!/usr/bin/env bash
# A long cleanup through the real window and its restore: per size, a home of
# COPIES exact-copy pairs (tools/bench/duplicate_tree.py) is scanned, its
# copies ticked in the manual review and moved to the Trash by the review
# dialog's button, then restored from the activity page; the times of each
# step, how long the bar held "0 of N", the worst wait of the interface
# thread and the timed page switches and scrolls during the moves and the
# restore, the program's resident size; then the home is compared with how it
# began (every entry's kind and mode, each file's size, time and digest).
# Run by hand.
#
# Beside it, the floor of the same moves: each copy renamed into a folder
# with one fsync of that folder, then renamed back the same way.
#
# Usage: window_cleanup.sh [SIZES] [SHOTS]   (default "500"; pictures into SHOTS/<size>)
# BUILD names the build folder (default: build-release, configured Release
# here); OTHER, a second build folder (of a tree that has this benchmark),
# runs beside it on the same home, so two trees compare in one run; X11=1
# runs it under xvfb-run on the X11 platform instead of offscreen.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
BUILD="${BUILD:-$ROOT/build-release}"
sizes="${1:-500}"
shots="${2:-}"
work="$(mktemp -d /tmp/tw-window-cleanup-XXXXXX)"
trap 'rm -rf "$work"' EXIT

builds=("$BUILD")
[[ -n "${OTHER:-}" ]] && builds+=("$OTHER")
for build in "${builds[@]}"; do
    if [[ ! -f "$build/build.ninja" ]]; then
        cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    cmake --build "$build" ${JOBS:+-j"$JOBS"} --target tarnwell_window_cleanup_bench >/dev/null
done
program() { echo "$1/native/app/bench/window-cleanup.app/Contents/MacOS/tarnwell_window_cleanup_bench"; }

# The floor: every copy renamed into a folder of the same volume and back,
# one fsync of the folder it arrived in after each rename.
floor() {
    python3 - "$1" <<'PY'
import os, sys, time
home = sys.argv[1]
aside = os.path.join(home, ".floor")
os.mkdir(aside, 0o700)
copies = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(home, "Documents")) for f in files if f.startswith("copy-")]
start = time.monotonic()
for n, path in enumerate(copies):
    os.rename(path, os.path.join(aside, str(n)))
    fd = os.open(aside, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(fd)
    os.close(fd)
for n, path in enumerate(copies):
    os.rename(os.path.join(aside, str(n)), path)
    fd = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(fd)
    os.close(fd)
print(f"{time.monotonic() - start:.2f}")
os.rmdir(aside)
PY
}

# The home as a person would compare it, less the Trash and the program's own folders.
disk() {
    (cd "$1" && find . \( -path ./.Trash -o -path "./Library/Application Support" -o -path ./.config \
        -o -path ./.local -o -path ./.cache \) -prune -o -printf '%y %m %p\n' | sort) >"$2"
    (cd "$1" && find . \( -path ./.Trash -o -path "./Library/Application Support" -o -path ./.config \
        -o -path ./.local -o -path ./.cache \) -prune -o -type f -printf '%s %T@ %p\n' | sort) >>"$2"
    (cd "$1" && find . \( -path ./.Trash -o -path "./Library/Application Support" -o -path ./.config \
        -o -path ./.local -o -path ./.cache \) -prune -o -type f -print0 | sort -z | xargs -0 -r sha256sum) >>"$2"
}

for copies in $sizes; do
    rm -rf "$work/seed"
    python3 "$ROOT/tools/bench/duplicate_tree.py" "$work/seed" "$copies" >/dev/null
    for build in "${builds[@]}"; do
        # a fresh copy of the seeded home: no database, Trash or preferences from the last run
        rm -rf "$work/home" && cp -a "$work/seed" "$work/home"
        disk "$work/home" "$work/before"
        floor_s="$(floor "$work/home")"
        runner=()
        platform=offscreen
        if [[ -n "${X11:-}" ]]; then
            runner=(xvfb-run -a -s "-screen 0 1600x1000x24")
            platform=xcb
        fi
        status=0
        env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
            XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache" \
            XDG_RUNTIME_DIR="$work" LANGUAGE=en_US:en LANG=C.UTF-8 QT_QPA_PLATFORM="$platform" \
            "${runner[@]}" "$(program "$build")" "$copies" ${shots:+"$shots/$copies"} >"$work/out" 2>"$work/err" || status=$?
        if [[ $status -ne 0 ]]; then
            echo "$copies ${build#"$ROOT"/}: failed ($status): $(tail -n 3 "$work/err")" >&2
            continue
        fi
        disk "$work/home" "$work/after"
        if cmp -s "$work/before" "$work/after"; then same=yes; else same=NO; diff "$work/before" "$work/after" | head -5 >&2; fi
        echo "build=${build#"$ROOT"/} $(cat "$work/out") floor_moves_and_back_s=$floor_s home_as_before=$same" \
            "trash_left=$(find "$work/home/.Trash" -mindepth 1 -maxdepth 1 | wc -l)"
    done
done
