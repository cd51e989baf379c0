#!/usr/bin/env bash
# Probe overhead: builds bench/probe_overhead and runs it in the qemu test guest
# (the kprobe set needs kprobes, which the guest kernel has), printing every run,
# the medians and the ratios attached/detached. With --native it measures the
# tracepoint set on this machine's own kernel instead (as root), each program
# against an empty one on the same hook included. With --per-program it sets
# each program of both sets against an empty program on the same hook (an
# empty kprobe on the same function, an empty tracepoint program on the same
# tracepoint), side by side on the same traffic, in the guest whose kernel has
# both kprobes and the tracepoints (flavor backports, 6.12).
#
#   scripts/bench-probe-overhead.sh [--native | --per-program] [--build-dir DIR] [--timeout S]
#                                   [--kernel-flavor F] [-- BENCH ARGS...]
#
# DIR defaults to build/ (configured when it has no CMake cache yet). F is the guest
# kernel flavor of scripts/vm/kernel.sh (default bookworm, backports with
# --per-program); the guest runner picks KVM or TCG and says which. BENCH ARGS go to
# the program: --pairs N per workload (default 20), --seconds S per run (default 1),
# --payload BYTES of each UDP datagram (default 64).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
timeout_s=900
vm_args=()
flavor=
native=
per_program=

while (($#)); do
  case $1 in
    --native) native=1; shift ;;
    --per-program) per_program=1; shift ;;
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --kernel-flavor) flavor=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--native | --per-program] [--build-dir DIR] [--timeout S] [--kernel-flavor F] [-- BENCH ARGS...]" >&2; exit 2 ;;
  esac
done
if [[ -n $native && -n $per_program ]]; then
  echo "$0: --native and --per-program exclude each other" >&2
  exit 2
fi
bench_args=()
if [[ -n $per_program ]]; then
  flavor=${flavor:-backports}
  bench_args=(--probes both --per-program)
fi
if [[ -n $flavor ]]; then
  vm_args+=(--kernel-flavor "$flavor")
fi

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target probe_overhead_bench -j"$(nproc)"

if [[ -n $native ]]; then
  exec "$build/bench/probe_overhead/probe_overhead_bench" --probes tracepoint "$@"
fi

# The empty programs of the per-program comparison are read from their object file.
empty=$build/bench/probe_overhead/empty.bpf.o
vm_args+=(--file "$empty:$empty")
started=$(date +%s)
"$root/scripts/vm/run.sh" "${vm_args[@]}" --timeout "$timeout_s" -- \
  "$build/bench/probe_overhead/probe_overhead_bench" "${bench_args[@]}" "$@"
echo "bench-probe-overhead: guest run took $(($(date +%s) - started)) s"
