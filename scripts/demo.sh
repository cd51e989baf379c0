#!/usr/bin/env bash
# The daemon reporting real traffic, on a fresh Debian 12 machine, as root:
#   bash scripts/demo.sh
# Builds with a 10-second period and a local collector, installs a real tree
# (bin/, conf/ with encrypted sample databases, mmdb.key, cfg.json,
# local_isp.json set with gavrel, log/), then runs one session: natively when
# this kernel offers a probe set (kprobes, or the tracepoints of the tracepoint
# set), otherwise inside the qemu guest of the VM tests.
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
cmake --build "$build" -j"$(nproc)" --target corvane gavrel corvane-locate corvane-test-collector \
  corvane-traffic

echo "== installing into $build/demo"
stage=$build/demo
prefix=$stage/opt/corvane
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix /opt/corvane >/dev/null
tools=$stage/tools
mkdir -p "$tools"
cp "$build/tests/support/collector/corvane-test-collector" "$build/tests/support/traffic/corvane-traffic" \
  "$here/demo/session.sh" "$tools/"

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

# The daemon picks its probe set itself ("probes": "auto"); this only decides
# whether it can run here at all.
native=
if [[ -r /sys/kernel/btf/vmlinux ]]; then
  if [[ -d /sys/bus/event_source/devices/kprobe ]]; then
    native="this kernel supports kprobes"
  elif bpftool btf dump file /sys/kernel/btf/vmlinux 2>/dev/null |
    grep -E "^\[[0-9]+\] TYPEDEF 'btf_trace_(net_dev_queue|sock_recv_length)'" >/dev/null; then
    native="this kernel has no kprobes but offers the tracepoint probe set"
  fi
fi
if [[ -n $native ]]; then
  echo "== running natively: $native"
  # The daemon logs inside the demo tree, not under the real /opt/corvane.
  sed -i "s|\"log_dir\": *\"[^\"]*\"|\"log_dir\": \"$prefix/log/corvane.log\"|" "$prefix/conf/cfg.json"
  made=()
  for f in sn rkey; do
    if [[ ! -e /etc/kelmo/.efuse_$f && ! -e /tmp/.efuse_$f && ! -e /app/system/plugin-mdata/kelmo/.efuse_$f ]]; then
      (umask 077 && echo "demo-$f-$(hostname)" >/tmp/.efuse_$f)
      made+=("/tmp/.efuse_$f")
    fi
  done
  trap 'rm -f "${made[@]}"' EXIT
  sh "$tools/session.sh" "$prefix" "$tools" "$port"
else
  echo "== running in a qemu guest: this kernel offers neither kprobes nor the tracepoints"
  cat >"$stage/guest.sh" <<GUEST
#!/bin/sh
mkdir -p /etc/kelmo
(umask 077 && echo DEMO-SN-0001 >/etc/kelmo/.efuse_sn && echo demo-device-key >/etc/kelmo/.efuse_rkey)
exec sh /opt/corvane-demo/session.sh /opt/corvane /opt/corvane-demo $port
GUEST
  chmod +x "$stage/guest.sh"
  "$root/scripts/vm/run.sh" --timeout 240 --file "$prefix:/opt/corvane" \
    --file "$tools:/opt/corvane-demo" -- "$stage/guest.sh"
fi
