#!/bin/sh
# One demo session, on the host or inside the qemu guest (busybox sh):
#   session.sh INSTALL_ROOT TOOLS_DIR PORT
# Starts the daemon of INSTALL_ROOT, drives known traffic twice, shows the two
# reports the collector receives, then the tail of the exceptional-flow log,
# and stops everything it started.
set -eu
root=$1
tools=$2
port=$3

"$root/bin/corvane" >/tmp/corvane-demo-daemon.out 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null || true' EXIT INT TERM

# The collector takes one report per run; the daemon reports every period and
# then loads its probes anew, so each round waits for the new probes first.
probes=0
for round in 1 2; do
  "$tools/corvane-test-collector" 127.0.0.1 "$port" 1 60 2>/dev/null >/tmp/corvane-demo-report &
  collector=$!
  probes=$("$tools/corvane-traffic" --wait-probes "$probes" 30)
  if [ "$round" = 1 ]; then
    echo "--- the daemon chose: $(grep -m1 -o 'probe set .*' "$root/log/corvane.log" || echo '?')"
  fi
  echo "--- traffic of period $round"
  "$tools/corvane-traffic" $((round * 128))
  if ! wait $collector; then
    echo "no report arrived; the daemon said:" >&2
    cat /tmp/corvane-demo-daemon.out >&2
    tail -n 20 "$root/log/corvane.log" >&2 || true
    exit 1
  fi
  echo "--- report $round, as the collector received it"
  cat /tmp/corvane-demo-report
done

echo "--- tail of $root/log/exceptional_flow.log"
tail -n 12 "$root/log/exceptional_flow.log"
kill $daemon
wait $daemon 2>/dev/null || true
trap - EXIT INT TERM
echo "--- demo finished"
