#!/usr/bin/env bash
# Daemon memory: builds the daemon variant of bench/daemon_memory (short period,
# collector on the guest's 127.0.0.1), three sets of encrypted databases (the
# end-to-end fixtures alone, with 100,000 random networks added to each file, with
# 200,000 distinct networks added to each file) and the driver, then runs the
# driver in the qemu test guest. It
# prints, per set, "peak RSS X MiB for databases of Y MiB (ratio Z)".
#
#   scripts/bench-daemon-memory.sh [--build-dir DIR] [--timeout S] [--cycles N]
#                                  [--kernel-flavor F]
#
# DIR defaults to build/ (configured when it has no CMake cache yet). F is the guest
# kernel flavor of scripts/vm/kernel.sh (default bookworm); the guest runner picks
# KVM or TCG and says which. The first run builds the databases, which takes a few
# minutes.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
timeout_s=900
vm_args=()
cycles=2

while (($#)); do
  case $1 in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --kernel-flavor) vm_args+=(--kernel-flavor "$2"); shift 2 ;;
    --cycles) cycles=$2; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--timeout S] [--cycles N] [--kernel-flavor F]" >&2; exit 2 ;;
  esac
done

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target daemon_memory_bench corvane-memory-bench daemon_memory_databases \
  -j"$(nproc)"

bin=$build/bench/daemon_memory
guest=/opt/membench
files=(--file "$bin/corvane-memory-bench:$guest/corvane"
  --file "$root/tests/support/e2e/mmdb.key:$guest/mmdb.key")
sets=()
for name in fixtures random distinct; do
  files+=(--file "$bin/db-$name/ipv4.mmdb:$guest/db-$name/ipv4.mmdb"
    --file "$bin/db-$name/ipv6.mmdb:$guest/db-$name/ipv6.mmdb")
  sets+=(--set "$name:$guest/db-$name/ipv4.mmdb:$guest/db-$name/ipv6.mmdb")
done

started=$(date +%s)
"$root/scripts/vm/run.sh" "${vm_args[@]}" --timeout "$timeout_s" "${files[@]}" -- "$bin/daemon_memory_bench" \
  --daemon "$guest/corvane" --key "$guest/mmdb.key" --cycles "$cycles" "${sets[@]}"
echo "bench-daemon-memory: guest run took $(($(date +%s) - started)) s"
