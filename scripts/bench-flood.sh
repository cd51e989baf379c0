#!/usr/bin/env bash
# Floods in the guest: builds bench/flood's flood_bench, its daemon variant and
# databases, then runs the bench in the qemu test guest, where the daemon takes
# the kprobe set. Each flood prints the new-flow rate the guest reached, the
# reported bytes against those sent, the drop counters, the counts that came
# through the overflow ring, the drains and the daemon's peak RSS; then the
# probes' and the daemon's cost per flow of the overflow path against an
# ordinary map insert and drain.
#
#   scripts/bench-flood.sh [--build-dir DIR] [--timeout S] [--memory SIZE]
#                          [--kernel-flavor F] [-- BENCH ARGS...]
#
# DIR defaults to build/ (configured when it has no CMake cache yet). BENCH ARGS
# go to flood_bench (default: 1000000 4000000 destinations). F is the guest
# kernel flavor of scripts/vm/kernel.sh (default bookworm, 6.1). The guest gets
# SIZE of memory (default 3G: its files live in memory, and the daemon holds up
# to about 860 MiB for a 4,000,000-destination period). The daemon variant's
# 600 s period leaves room for the guest's pace under software emulation (about
# 19,000 new flows a second: 4,000,000 destinations in 210-220 s); the bench
# says so when a flood outlasts it. Under TCG the default run takes about 7
# minutes.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
timeout_s=3600
memory=3G
vm_args=()

usage() {
  echo "usage: $0 [--build-dir DIR] [--timeout S] [--memory SIZE] [--kernel-flavor F] [-- BENCH ARGS...]" >&2
  exit 2
}

while (($#)); do
  case $1 in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --memory) memory=$2; shift 2 ;;
    --kernel-flavor) vm_args+=(--kernel-flavor "$2"); shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target flood_bench -j"$(nproc)"

# The bench finds its daemon, databases and key at their paths on this host.
bin=$build/bench/flood
files=(--file "$bin/corvane-flood-bench:$bin/corvane-flood-bench"
  --file "$bin/db:$bin/db"
  --file "$root/tests/support/e2e/mmdb.key:$root/tests/support/e2e/mmdb.key")

started=$(date +%s)
"$root/scripts/vm/run.sh" "${vm_args[@]}" --timeout "$timeout_s" --memory "$memory" "${files[@]}" \
  -- "$bin/flood_bench" "$@"
echo "bench-flood: guest run took $(($(date +%s) - started)) s"
