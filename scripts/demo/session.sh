#!/bin/sh
# One demo session, on the host or inside the qemu guest (busybox sh):
#   session.sh INSTALL_ROOT TOOLS_DIR PORT [STORED]
# Starts the daemon of INSTALL_ROOT, drives known traffic twice and shows the
# two reports, then the tail of the exceptional-flow log, and stops everything
# it started. Without STORED a test collector on PORT takes each report and
# shows it as it arrived; with STORED (the demo's stored.py) the real collector
# already listens on PORT and each report is shown as the collector stored it.
set -eu
root=$1
tools=$2
port=$3
stored=${4:-}
api=http://127.0.0.1:$port

"$root/bin/corvane" >/tmp/corvane-demo-daemon.out 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null || true' EXIT INT TERM

no_report() {
  echo "no report arrived; the daemon said:" >&2
  cat /tmp/corvane-demo-daemon.out >&2
  tail -n 20 "$root/log/corvane.log" >&2 || true
  exit 1
}

# Waits until the daemon has logged its Nth load of its probes (up to 30 s).
# Its own log, not the kernel's list of probes: on a shared machine another
# daemon's probes may come and go.
wait_load() {
  tries=0
  while :; do
    loads=$(grep -c 'probe set ' "$root/log/corvane.log" 2>/dev/null) || true
    [ "${loads:-0}" -ge "$1" ] && return 0
    tries=$((tries + 1))
    [ "$tries" -le 60 ] || return 1
    sleep 0.5
  done
}

# The test collector takes one report per run; the daemon reports every period
# and then loads its probes anew, so each round waits for the new probes first.
for round in 1 2; do
  if [ -z "$stored" ]; then
    # Each report's body also goes to standard error, one line, for the host.
    "$tools/corvane-test-collector" 127.0.0.1 "$port" 1 60 >/tmp/corvane-demo-report &
    collector=$!
  fi
  wait_load "$round" || no_report
  # Every earlier report was posted before these probes were loaded.
  loaded=$(date +%s)
  if [ "$round" = 1 ]; then
    echo "--- the daemon chose: $(grep -m1 -o 'probe set .*' "$root/log/corvane.log" || echo '?')"
  fi
  echo "--- traffic of period $round"
  "$tools/corvane-traffic" $((round * 128))
  if [ -z "$stored" ]; then
    wait $collector || no_report
    echo "--- report $round, as the collector received it"
    cat /tmp/corvane-demo-report
  else
    at=$(python3 "$stored" wait-report "$api" "$loaded" 60) || no_report
    echo "--- report $round, as the collector stored it (GET /api/traffic)"
    python3 "$stored" show "$api" "$at"
  fi
done

echo "--- tail of $root/log/exceptional_flow.log"
tail -n 12 "$root/log/exceptional_flow.log"
kill $daemon
wait $daemon 2>/dev/null || true
trap - EXIT INT TERM
echo "--- demo finished"
