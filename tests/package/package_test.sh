#!/usr/bin/env bash
# The Debian packages as an operator meets them. Builds them twice from the
# build tree (the project's version and a later one), checks them with lintian
# and systemd-analyze, then in a minimal Debian root (mmdebstrap, cached under
# ~/.cache/corvane-package) installs the first with apt, deploys what an
# operator deploys, upgrades to the second, runs the installed daemon against
# real traffic (installed_daemon_test), removes and purges it. The collector's
# package, where the tree builds one, goes through the same steps beside it,
# with an edited collector.json (it is not run: it needs a database server).
#   package_test.sh --build-dir B --work W --daemon-test T --databases D --key K
# Needs root (exit 77 otherwise: a skip).
set -euo pipefail

while (($#)); do
  case "$1" in
    --build-dir) build=$2 ;;
    --work) work=$2 ;;
    --daemon-test) daemon_test=$2 ;;
    --databases) databases=$2 ;;
    --key) key=$2 ;;
    *) echo "usage: $0 --build-dir B --work W --daemon-test T --databases D --key K" >&2; exit 2 ;;
  esac
  shift 2
done

if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: installing packages into a Debian root needs root"
  exit 77
fi
# Mounts made for the root stay in a mount namespace of the test's own.
if [[ -z ${CORVANE_PACKAGE_PRIVATE:-} ]]; then
  exec unshare --mount --propagation private -- env CORVANE_PACKAGE_PRIVATE=1 bash "$0" \
    --build-dir "$build" --work "$work" --daemon-test "$daemon_test" --databases "$databases" \
    --key "$key"
fi

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/corvane-package
root=$work/root
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
started=$SECONDS
step() { echo "== [$((SECONDS - started)) s] $*"; }
must_exist() { for f; do [[ -e $root$f || -L $root$f ]] || fail "$f missing"; done; }
must_not_exist() { for f; do [[ ! -e $root$f && ! -L $root$f ]] || fail "$f still there"; done; }
in_root() { chroot "$root" "$@" </dev/null; }

rm -rf "$work"
mkdir -p "$work"

step "build both packages"
version=$(sed -n 's/^project(corvane VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[[ -n $version ]] || fail "no project version in CMakeLists.txt"
next=$version+1
bash "$src/scripts/package.sh" --build-dir "$build" --output "$work/v1"
bash "$src/scripts/package.sh" --build-dir "$build" --output "$work/v2" --version "$next"
deb1=$work/v1/corvane_${version}_amd64.deb
deb2=$work/v2/corvane_${next}_amd64.deb
for d in "$deb1" "$deb2"; do [[ -f $d ]] || fail "$d not built"; done
packages=(corvane)
debs1=("$deb1")
debs2=("$deb2")
collector1=$work/v1/corvane-collector_${version}_amd64.deb
if [[ -f $collector1 ]]; then
  packages+=(corvane-collector)
  debs1+=("$collector1")
  debs2+=("$work/v2/corvane-collector_${next}_amd64.deb")
fi
for d in "$work"/v1/*.deb; do
  echo "$(basename "$d"): $(stat -c %s "$d") bytes; Depends: $(dpkg-deb -f "$d" Depends)"
done

step "package contents"
# The deployment's own files are never shipped; cfg.json is the one conffile.
contents=$(dpkg-deb -c "$deb1" | awk '{print $6}')
echo "$contents"
for f in ./opt/corvane/bin/corvane ./opt/corvane/bin/gavrel ./opt/corvane/bin/corvane-locate \
  ./opt/corvane/conf/cfg.json ./opt/corvane/log/ ./lib/systemd/system/corvane.service; do
  grep -qxF "$f" <<<"$contents" || fail "$f not in the package"
done
if grep -E 'local_isp|mmdb|efuse|share/corvane' <<<"$contents"; then
  fail "the package ships the deployment's files or the plain install's unit"
fi
mkdir -p "$work/control"
dpkg-deb -e "$deb1" "$work/control"
[[ $(cat "$work/control/conffiles") == /opt/corvane/conf/cfg.json ]] || fail "conffiles: $(cat "$work/control/conffiles")"
if [[ -f $collector1 ]]; then
  contents=$(dpkg-deb -c "$collector1" | awk '{print $6}')
  echo "$contents"
  for f in ./opt/corvane/bin/corvane-collector ./opt/corvane/conf/collector.json \
    ./lib/systemd/system/corvane-collector.service; do
    grep -qxF "$f" <<<"$contents" || fail "$f not in the collector's package"
  done
  mkdir -p "$work/control-collector"
  dpkg-deb -e "$collector1" "$work/control-collector"
  [[ $(cat "$work/control-collector/conffiles") == /opt/corvane/conf/collector.json ]] ||
    fail "collector conffiles: $(cat "$work/control-collector/conffiles")"
fi

step "lintian"
lintian --fail-on error,warning --display-info "$work"/v1/*.deb

step "systemd-analyze verify"
# systemd-analyze looks at this host's /opt/corvane (verify checks that
# ExecStart names an executable; condition checks the unit's conditions):
# the tree under test is put there, on a tmpfs over /opt of this namespace.
# Prints what the command said; its status is the command's.
at_opt_corvane() { # <tree> <command...>
  local tree=$1 status=0
  shift
  mount -t tmpfs none /opt
  mkdir /opt/corvane
  mount --bind "$tree" /opt/corvane
  "$@" 2>&1 || status=$?
  umount /opt/corvane /opt
  return $status
}
verify_unit() { # <deb> <unit>
  local x=$work/extracted/$(basename "$1")
  mkdir -p "$x"
  dpkg-deb -x "$1" "$x"
  local said
  said=$(at_opt_corvane "$x/opt/corvane" systemd-analyze verify "$x/lib/systemd/system/$2") ||
    fail "systemd-analyze verify $2: $said"
  # Unknown keys and bad values are only warnings to it.
  [[ -z $said ]] || fail "systemd-analyze verify $2: $said"
}
unit_conditions() {
  at_opt_corvane "$root/opt/corvane" systemd-analyze condition --root="$root" --unit=corvane.service
}
for i in "${!packages[@]}"; do verify_unit "${debs1[$i]}" "${packages[$i]}.service"; done

step "minimal Debian root"
# Made once (and again after a week, so that its package lists stay current
# with the registry), with the lists kept so that apt resolves dependencies
# without fetching them first. It holds ca-certificates, as hosts do: its
# certificate rehash takes half a minute on a loaded machine.
tarball=$cache/bookworm-apt-ca.tar
if [[ ! -f $tarball ]] || [[ -n $(find "$tarball" -mtime +7) ]]; then
  mkdir -p "$cache"
  mmdebstrap --variant=apt --mode=root --format=tar --skip=cleanup/apt/lists --include=ca-certificates \
    --aptopt='Acquire::Check-Valid-Until "false"' \
    bookworm "$cache/bookworm-apt-ca.new.tar" \
    "deb http://deb.debian.org/debian bookworm main" \
    "deb http://deb.debian.org/debian bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main"
  mv "$cache/bookworm-apt-ca.new.tar" "$tarball"
fi
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A root thrown away after the test needs no fsync after every file dpkg writes.
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/unsafe-io"
# Packages apt fetches are kept between runs.
mkdir -p "$cache/archives/partial"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
cp "${debs1[@]}" "${debs2[@]}" "$root/tmp/"
in_tmp() { for d; do echo "/tmp/$(basename "$d")"; done; }

apt_in_root() {
  if ! in_root apt-get -y "$@"; then
    # The kept lists may name versions the registry no longer has.
    in_root apt-get update -qq
    in_root apt-get -y "$@"
  fi
}

step "install with apt"
mapfile -t install1 < <(in_tmp "${debs1[@]}")
apt_in_root install "${install1[@]}" | tee "$work/install.log"
sed -n '/^The following NEW packages will be installed:/,/^[0-9]* upgraded/p' "$work/install.log"
[[ $(in_root dpkg-query -W -f '${Version}' corvane) == "$version" ]] || fail "version after install"
must_exist /opt/corvane/bin/corvane /opt/corvane/bin/gavrel /opt/corvane/bin/corvane-locate \
  /opt/corvane/conf/cfg.json /opt/corvane/log /lib/systemd/system/corvane.service
[[ $(stat -c %a "$root/opt/corvane/conf") == 750 ]] || fail "conf/ is not private"
grep -q '"log_dir": "/opt/corvane/log/corvane.log"' "$root/opt/corvane/conf/cfg.json" ||
  fail "cfg.json does not name the package's log"
# Enabled, not started: no systemd runs in the root, and none of the
# deployment's files are there yet.
[[ $(readlink "$root/etc/systemd/system/multi-user.target.wants/corvane.service") == \
  /lib/systemd/system/corvane.service ]] || fail "unit not enabled"
for p in "$root"/opt/corvane/bin/*; do
  if in_root ldd "${p#"$root"}" | grep 'not found'; then fail "libraries of $p missing"; fi
done
if [[ -f $collector1 ]]; then
  [[ $(in_root dpkg-query -W -f '${Version}' corvane-collector) == "$version" ]] ||
    fail "collector version after install"
  [[ $(readlink "$root/etc/systemd/system/multi-user.target.wants/corvane-collector.service") == \
    /lib/systemd/system/corvane-collector.service ]] || fail "collector unit not enabled"
fi
[[ $(in_root /opt/corvane/bin/gavrel show --isp) == *未知* ]] || fail "gavrel does not run"
# What `systemctl status` says of a unit whose conditions fail: here, no
# database and no key yet.
if said=$(unit_conditions); then
  fail "the unit would start without the deployment's files: $said"
fi
echo "$said"
[[ $said == *'ConditionFileNotEmpty=/opt/corvane/conf/'*' failed'* ]] || fail "unit conditions: $said"

step "the operator's deployment"
in_root /opt/corvane/bin/gavrel set --isp 1 --province 12
python3 - "$root/opt/corvane/conf/cfg.json" <<'EOF'
import json, sys
with open(sys.argv[1]) as f:
    cfg = json.load(f)
cfg["log_level"] = "debug"
cfg["probes"] = "tracepoint"
with open(sys.argv[1], "w") as f:
    json.dump(cfg, f, indent=2)
EOF
install -m 0644 "$databases/ipv4.mmdb" "$databases/ipv6.mmdb" "$root/opt/corvane/conf/"
install -m 0600 "$key" "$root/opt/corvane/conf/mmdb.key"
install -d -m 0700 "$root/etc/kelmo"
printf 'PKG-SN-0001\n' >"$root/etc/kelmo/.efuse_sn"
printf 'package-test-device-key\n' >"$root/etc/kelmo/.efuse_rkey"
chmod 0600 "$root/etc/kelmo/.efuse_sn" "$root/etc/kelmo/.efuse_rkey"
operator_files=(/opt/corvane/conf/local_isp.json /opt/corvane/conf/mmdb.key
  /opt/corvane/conf/ipv4.mmdb /opt/corvane/conf/ipv6.mmdb /etc/kelmo/.efuse_sn /etc/kelmo/.efuse_rkey)
conffiles=(opt/corvane/conf/cfg.json)
if [[ -f $collector1 ]]; then
  python3 - "$root/opt/corvane/conf/collector.json" <<'EOF'
import json, sys
with open(sys.argv[1]) as f:
    cfg = json.load(f)
cfg["log_level"] = "debug"
with open(sys.argv[1], "w") as f:
    json.dump(cfg, f, indent=2)
EOF
  conffiles+=(opt/corvane/conf/collector.json)
fi
(cd "$root" && sha256sum "${operator_files[@]#/}" "${conffiles[@]}") >"$work/operator.sha256"
said=$(unit_conditions) ||
  fail "the unit does not start with the deployment in place: $said"
located=$(in_root /opt/corvane/bin/corvane-locate 127.62.1.2)
[[ $located == *'"isp":1'* ]] || fail "corvane-locate: $located"

step "upgrade to $next"
# An unchanged default cfg.json beside the operator's edit: dpkg keeps the
# edit without asking (a question would fail here, stdin is empty).
mapfile -t install2 < <(in_tmp "${debs2[@]}")
apt_in_root install "${install2[@]}"
for p in "${packages[@]}"; do
  [[ $(in_root dpkg-query -W -f '${Version}' "$p") == "$next" ]] || fail "$p version after upgrade"
done
(cd "$root" && sha256sum --quiet -c "$work/operator.sha256") || fail "the upgrade changed the operator's files"
for c in "${conffiles[@]}"; do must_not_exist "/$c.dpkg-new" "/$c.dpkg-dist" "/$c.dpkg-old"; done
for p in "${packages[@]}"; do must_exist "/etc/systemd/system/multi-user.target.wants/$p.service"; done

step "the installed daemon against real traffic"
CORVANE_PACKAGE_ROOT=$root "$daemon_test" | tee "$work/daemon-test.log"
# A kernel without the tracepoint set skips the run (the test says why).
if ! grep -q '^\[  SKIPPED \]' "$work/daemon-test.log"; then
  must_exist /opt/corvane/log/corvane.log /opt/corvane/log/corvane.prom
fi

step "remove"
apt_in_root remove "${packages[@]}"
for p in "${packages[@]}"; do
  [[ $(in_root dpkg-query -W -f '${db:Status-Abbrev}' "$p") == "rc " ]] || fail "$p status after remove"
  must_not_exist "/lib/systemd/system/$p.service"
done
must_not_exist /opt/corvane/bin/corvane /opt/corvane/bin/gavrel /opt/corvane/bin/corvane-locate \
  /opt/corvane/bin/corvane-collector
(cd "$root" && sha256sum --quiet -c "$work/operator.sha256") || fail "remove changed the operator's files"
must_exist /opt/corvane/log/corvane.log

step "purge"
apt_in_root purge "${packages[@]}"
for p in "${packages[@]}"; do
  status=$(in_root dpkg-query -W -f '${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ -z $status || $status == "un " ]] || fail "$p status after purge: $status"
  must_not_exist "/etc/systemd/system/multi-user.target.wants/$p.service"
done
for c in "${conffiles[@]}"; do must_not_exist "/$c"; done
must_not_exist /opt/corvane/log
grep -v -e 'cfg.json$' -e 'collector.json$' "$work/operator.sha256" >"$work/operator-only.sha256"
(cd "$root" && sha256sum --quiet -c "$work/operator-only.sha256") || fail "purge touched the operator's files"

step "done"
