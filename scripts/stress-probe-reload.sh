#!/usr/bin/env bash
# Probe reloads under blocked readers: builds bench/probe_reload and runs it in the
# qemu test guest, where the kprobe set is brought up and down in a tight loop while
# many threads sit in TCP and UDP receives. The guest's console is searched for
# kernel oopses as well, since an oops may take the guest (or the program) down
# before it reports, and for RCU stalls (a guest that hangs instead); prints one
# "stress-probe-reload:" summary line.
#
#   scripts/stress-probe-reload.sh [--build-dir DIR] [--timeout S] [--kernel-flavor F]
#                                  [--tcg-thread single|multi] [-- STRESS ARGS...]
#
# DIR defaults to build/ (configured when it has no CMake cache yet). F is the guest
# kernel flavor of scripts/vm/kernel.sh (default bookworm, 6.1). STRESS ARGS go to
# the program: --seconds S (default 120), --readers N (64), --waitall N (8), --udp N
# (4), --mode reload|relink|kprobe-events|function-tracer (reload: load, attach,
# detach, destroy as the daemon does; relink: attach and detach only; the other two
# switch the kernel's own kprobe events or function tracer on the same functions,
# without eBPF), --rows all|recvmsg|retprobe|entry (which probes come and go),
# --hold-ms MS (20, attached per cycle). TIMEOUT defaults to the run's seconds plus
# 300 for the guest's start under TCG. --tcg-thread sets CORVANE_VM_TCG_THREAD for the
# guest runner: single runs both vCPUs of a TCG guest on one host thread.
#
# Exit status: 0 without an oops, 1 with one, 124 when the guest hung (did not finish
# within the time-out), another status when the run failed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
timeout_s=
vm_args=()

while (($#)); do
  case $1 in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --kernel-flavor) vm_args+=(--kernel-flavor "$2"); shift 2 ;;
    --tcg-thread) export CORVANE_VM_TCG_THREAD=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--build-dir DIR] [--timeout S] [--kernel-flavor F] [--tcg-thread single|multi] [-- STRESS ARGS...]" >&2; exit 2 ;;
  esac
done
seconds=120
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  [[ ${args[i]} == --seconds ]] && seconds=${args[i + 1]}
done
timeout_s=${timeout_s:-$((seconds + 300))}

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target probe_reload_stress -j2

log=$(mktemp "${TMPDIR:-/tmp}/stress-probe-reload.XXXXXX")
trap 'rm -f "$log"' EXIT
started=$(date +%s)
status=0
"$root/scripts/vm/run.sh" "${vm_args[@]}" --timeout "$timeout_s" -- \
  "$build/bench/probe_reload/probe_reload_stress" "$@" 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
# The console's own oops lines, whether or not the program lived to count them.
oopses=$(tr -d '\r' <"$log" | grep -v '^probe-reload-stress:' |
  grep -c -e 'BUG:' -e 'kernel BUG at' -e 'general protection fault' || true)
stalls=$(tr -d '\r' <"$log" | grep -c 'detected stalls' || true)
result=$(tr -d '\r' <"$log" | sed -n 's/^probe-reload-stress: RESULT //p' | tail -n1)
echo "stress-probe-reload: guest status $status after $(($(date +%s) - started)) s" \
  "(TCG threads: ${CORVANE_VM_TCG_THREAD:-multi})," \
  "console oops lines $oopses, RCU stalls $stalls; ${result:-the program printed no result}"
if ((oopses > 0)); then exit 1; fi
exit "$status"
