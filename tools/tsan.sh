#!/usr/bin/env bash
# The tests of the threaded native surfaces under the thread sanitizer, by
# hand (too heavy for CI):
#   tools/tsan.sh [BUILD_FOLDER] [JOBS]
# BUILD_FOLDER (default build-tsan) is configured with -DTARNWELL_SANITIZE=thread
# the first time; only these tests are built, with JOBS (default 2) jobs. Qt is
# not built with the sanitizer: tools/tsan.supp names the reports that are its
# own queue hand-offs. Each program's reports are kept in
# BUILD_FOLDER/tsan-logs/<program>.<pid>; the run fails on any report.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=$(realpath -m "${1:-$ROOT/build-tsan}")
jobs=${2:-2}
programs=(native/channel/ov_native_channel_tests
          native/engine-adapter/engine_adapter_plugin_tests
          companion/host/companion_host_tests
          companion/host/companion_host_media_tests)

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTARNWELL_SANITIZE=thread -DTARNWELL_BUILD_BENCH=OFF
fi
targets=()
for program in "${programs[@]}"; do targets+=(--target "$(basename "$program")"); done
cmake --build "$build" -j"$jobs" "${targets[@]}"

logs="$build/tsan-logs"
rm -rf "$logs"
mkdir -p "$logs"
status=0
for program in "${programs[@]}"; do
  name=$(basename "$program")
  echo "== $name"
  # exitcode: a report fails the program even when every test passed.
  if ! (cd "$build/$(dirname "$program")" &&
        QT_QPA_PLATFORM=offscreen \
        TSAN_OPTIONS="suppressions=$ROOT/tools/tsan.supp exitcode=66 log_path=$logs/$name ${TSAN_OPTIONS:-}" \
        "./$name" --gtest_brief=1); then
    echo "== $name FAILED"
    status=1
  fi
  if compgen -G "$logs/$name.*" >/dev/null; then
    echo "== $name: $(cat "$logs/$name".* | grep -c '^WARNING: ThreadSanitizer') reports in $logs"
    status=1
  fi
done
exit $status
