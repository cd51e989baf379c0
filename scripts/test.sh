#!/usr/bin/env bash
# Configures, builds and runs every test layer this machine can run.
#   scripts/test.sh             main build: unit, kernel (root), vm, package (root), db and
#                               browser layers, the soak, then the fuzz targets
#   scripts/test.sh --sanitize  unit and kernel layers built with -fsanitize=address,undefined
# Extra CMake arguments may be given in CMAKE_ARGS. Exits non-zero on any failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
mode=${1:-all}

configure_and_build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" ${CMAKE_ARGS:-}
  cmake --build "$dir" -j"$jobs"
}

case "$mode" in
  all)
    build=${BUILD_DIR:-$root/build}
    configure_and_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ctest --test-dir "$build" --output-on-failure -j"$jobs" -L 'unit|kernel|vm|package|db|browser'
    # The daemon over 500 short cycles: a few minutes, alone, in this build only.
    ctest --test-dir "$build" --output-on-failure -L soak
    if command -v clang++ >/dev/null; then
      fuzz=${FUZZ_BUILD_DIR:-$root/build-fuzz}
      CC=clang CXX=clang++ configure_and_build "$fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCORVANE_BUILD_FUZZ=ON -DCORVANE_BUILD_BENCH=OFF
      if ctest --test-dir "$fuzz" -N -L fuzz | grep 'Total Tests: [1-9]' >/dev/null; then
        ctest --test-dir "$fuzz" --output-on-failure -L fuzz
      fi
    fi
    ;;
  --sanitize)
    build=${BUILD_DIR:-$root/build-asan}
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
      -DCORVANE_BUILD_BENCH=OFF ${CMAKE_ARGS:-}
    # Only what these layers run: each test's program is the target of its name. The
    # daemon's end-to-end run checks exact totals within fixed periods and runs in the
    # main build; the sanitizer build is too slow for its timing.
    mapfile -t targets < <(ctest --test-dir "$build" -N -L 'unit|kernel' | sed -n 's/^ *Test *#[0-9]*: //p')
    cmake --build "$build" -j"$jobs" --target "${targets[@]}"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir "$build" --output-on-failure -j"$jobs" -L 'unit|kernel' -E '^daemon_e2e_kernel_test$'
    ;;
  *)
    echo "usage: $0 [--sanitize]" >&2
    exit 2
    ;;
esac
