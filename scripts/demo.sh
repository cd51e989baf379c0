#!/usr/bin/env bash
# The daemon reporting real traffic to the collection server, on a fresh Debian 12
# machine, as root:
#   bash scripts/demo.sh
# Builds with a 10-second period and a local collector, installs a real tree
# (bin/, conf/ with encrypted sample databases, mmdb.key, cfg.json,
# local_isp.json set with gavrel, log/), starts a private PostgreSQL cluster
# (a temporary directory, unix socket only) and corvane-collector on it, then
# runs one session: natively when this kernel offers a probe set (kprobes, or
# the tracepoints of the tracepoint set), otherwise inside the qemu guest of
# the VM tests. It ends with the totals the collector's API returns for each
# report, the page's address and a screenshot of the page in headless chromium.
# CORVANE_DEMO_HOLD=1 keeps the collector serving the page until Ctrl-C;
# CORVANE_DEMO_GUEST=1 runs the session in the guest even where this kernel
# could run it.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${DEMO_BUILD_DIR:-$root/build-demo}
port=18080
period=10

bash "$root/scripts/setup.sh"

echo "== building (period ${period} s, reports to 127.0.0.1:${port})"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_PERIOD_SECONDS=$period \
  -DCORVANE_REPORT_URL="http://127.0.0.1:${port}/o_iaas_traffic_based_location_isp" \
  -DCORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target corvane gavrel corvane-locate corvane-collector \
  corvane-test-collector corvane-traffic

echo "== installing into $build/demo"
stage=$build/demo
prefix=$stage/opt/corvane
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix /opt/corvane >/dev/null
tools=$stage/tools
mkdir -p "$tools"
cp "$build/tests/support/collector/corvane-test-collector" \
  "$build/tests/support/traffic/corvane-traffic" "$here/demo/session.sh" "$tools/"

# Sample databases, encrypted with a key made for this demo only.
(umask 077 && printf '%s\n%s\n' "$(openssl rand -hex 16)" "$(openssl rand -hex 8)" \
  >"$prefix/conf/mmdb.key")
for v in 4 6; do
  perl "$root/tests/fixtures/make_mmdb.pl" --input "$here/demo/networks-v$v.json" \
    --output "$stage/plain-ipv$v.mmdb" --key-file "$prefix/conf/mmdb.key" \
    --encrypted "$prefix/conf/ipv$v.mmdb"
done
"$prefix/bin/gavrel" set --isp 1 --province 12
echo "== what the sample databases say"
"$prefix/bin/corvane-locate" 127.0.0.2 127.0.0.3 127.0.0.4 2001:db8::1 2001:db8::2

# The collection server: a PostgreSQL cluster of the demo's own in a temporary
# directory, reachable only through its unix socket there (the directory is
# private to the server's user and root, so local connections are trusted),
# and corvane-collector on it, where the daemon's reports go.
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
pgdir=$(mktemp -d /tmp/corvane-demo-pg.XXXXXX)
collector=
cleanup() {
  if [[ -n $collector ]]; then
    kill "$collector" 2>/dev/null || true
    wait "$collector" 2>/dev/null || true
  fi
  runuser -u postgres -- "$pgbin/pg_ctl" -D "$pgdir/data" -w -s -m fast stop 2>/dev/null || true
  rm -rf "$pgdir"
  if ((${#made[@]})); then rm -f "${made[@]}"; fi
}
made=()
trap cleanup EXIT
echo "== PostgreSQL cluster in $pgdir (unix socket only)"
chown postgres: "$pgdir"
runuser -u postgres -- "$pgbin/initdb" -D "$pgdir/data" -U corvane --auth=trust -E UTF8 \
  --locale=C.UTF-8 --no-sync >"$pgdir/initdb.log"
runuser -u postgres -- "$pgbin/pg_ctl" -D "$pgdir/data" -l "$pgdir/server.log" -w -s \
  -o "-c listen_addresses='' -c unix_socket_directories='$pgdir' -c fsync=off" start
runuser -u postgres -- "$pgbin/createdb" -h "$pgdir" -U corvane corvane
api=http://127.0.0.1:$port
cat >"$stage/collector.json" <<JSON
{
  "listen": "127.0.0.1:$port",
  "database": "postgresql://corvane@/corvane?host=$pgdir",
  "log_file": "$stage/collector.log",
  "period_seconds": $period
}
JSON
echo "== corvane-collector on $api (log: $stage/collector.log)"
"$build/src/corvane-collector/corvane-collector" --config "$stage/collector.json" \
  >"$stage/collector.out" 2>&1 &
collector=$!
if ! python3 "$here/demo/stored.py" wait-api "$api" 30; then
  cat "$stage/collector.out" "$stage/collector.log" >&2 2>/dev/null || true
  exit 1
fi

# The daemon picks its probe set itself ("probes": "auto"); this only decides
# whether it can run here at all.
native=
guest_why="this kernel offers neither kprobes nor the tracepoints"
if [[ ${CORVANE_DEMO_GUEST:-0} == 1 ]]; then
  guest_why="CORVANE_DEMO_GUEST=1"
elif [[ -r /sys/kernel/btf/vmlinux ]]; then
  if [[ -d /sys/bus/event_source/devices/kprobe ]]; then
    native="this kernel supports kprobes"
  elif bpftool btf dump file /sys/kernel/btf/vmlinux 2>/dev/null |
    grep -E "^\[[0-9]+\] TYPEDEF 'btf_trace_(net_dev_queue|sock_recv_length)'" >/dev/null; then
    native="this kernel has no kprobes but offers the tracepoint probe set"
  fi
fi
if [[ -n $native ]]; then
  echo "== running natively: $native"
  # The daemon logs inside the demo tree, not under the real /opt/corvane, and
  # at debug level, where each report is logged before it is posted.
  sed -i -e "s|\"log_dir\": *\"[^\"]*\"|\"log_dir\": \"$prefix/log/corvane.log\"|" \
    -e 's|"log_level": *"[^"]*"|"log_level": "debug"|' "$prefix/conf/cfg.json"
  for f in sn rkey; do
    if [[ ! -e /etc/kelmo/.efuse_$f && ! -e /tmp/.efuse_$f && ! -e /app/system/plugin-mdata/kelmo/.efuse_$f ]]; then
      (umask 077 && echo "demo-$f-$(hostname)" >/tmp/.efuse_$f)
      made+=("/tmp/.efuse_$f")
    fi
  done
  sh "$tools/session.sh" "$prefix" "$tools" "$port" "$here/demo/stored.py"
  echo "== each report the daemon posted (its debug log) against what the API returns for it"
  python3 "$here/demo/stored.py" compare "$api" "$prefix/log/corvane.log"
else
  echo "== running in a qemu guest: $guest_why"
  cat >"$stage/guest.sh" <<GUEST
#!/bin/sh
mkdir -p /etc/kelmo
(umask 077 && echo DEMO-SN-0001 >/etc/kelmo/.efuse_sn && echo demo-device-key >/etc/kelmo/.efuse_rkey)
exec sh /opt/corvane-demo/session.sh /opt/corvane /opt/corvane-demo $port
GUEST
  chmod +x "$stage/guest.sh"
  # The guest has no route to the host's collector: its test collector shows
  # each report and prints the body, which is posted here to the real one.
  "$root/scripts/vm/run.sh" --timeout 240 --file "$prefix:/opt/corvane" \
    --file "$tools:/opt/corvane-demo" -- "$stage/guest.sh" | tee "$stage/guest.out"
  sed -n 's|^.*POST /o_iaas_traffic_based_location_isp \({.*}\)\r*$|\1|p' "$stage/guest.out" \
    >"$stage/reports.jsonl"
  echo "== the guest's $(wc -l <"$stage/reports.jsonl") reports posted to the collector on the host"
  while read -r body; do
    curl -sS --fail-with-body -H 'Content-Type: application/json' --data-binary "$body" \
      "$api/o_iaas_traffic_based_location_isp" >/dev/null
  done <"$stage/reports.jsonl"
  echo "== each report against what the API returns for it"
  python3 "$here/demo/stored.py" compare "$api" "$stage/reports.jsonl"
fi

echo "== the collector's page: $api/"
shot=$stage/page.png
node "$root/tests/browser/page.mjs" --url "$api/#range=3600" --screenshot "$shot" >"$stage/page.json"
echo "== screenshot of the page (headless chromium): $shot"
if [[ ${CORVANE_DEMO_HOLD:-0} == 1 ]]; then
  echo "== serving $api/ until Ctrl-C"
  wait "$collector" || true
fi
