#!/usr/bin/env bash
# Installs everything the build, the tests, the fixtures and the VM test layer need.
# Idempotent; run as root on Debian 12.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang llvm lld clang-format ccache
  libbpf-dev bpftool linux-libc-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev zlib1g-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  libmaxminddb-dev mmdb-bin python3 curl iproute2 procps
  # a real forwarding proxy and a parser of the telemetry file's format
  tinyproxy-bin python3-prometheus-client
  # shells the tool's completion scripts are tested in
  zsh fish
  # fixtures
  libmaxmind-db-writer-perl libjson-perl openssl perl
  # the collector: its database (tests start their own clusters), client library, HTTP server,
  # the fast report reader's JSON parser
  postgresql-15 libpq-dev libcpp-httplib-dev libsimdjson-dev
  # VM test layer
  qemu-system-x86 busybox-static cpio kmod xz-utils zstd
  # the collector page's browser tests and the demo's screenshot (a font for the CJK names)
  chromium fonts-wqy-microhei
  # Debian packages (CPack's DEB generator asks file(1) and dpkg-shlibdeps) and
  # their test layer: lintian, a minimal root from mmdebstrap, systemd-analyze
  dpkg-dev file lintian mmdebstrap systemd
)
# The browser tests run on node; a machine that has node and npm from elsewhere keeps them.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup.sh: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The server package starts a cluster of its own; the tests and the demo start
# private ones, so the packaged one is stopped and kept from starting at boot.
if [[ $(id -u) -eq 0 ]] && command -v pg_lsclusters >/dev/null; then
  while read -r version name _; do
    pg_ctlcluster "$version" "$name" stop 2>/dev/null || true
    if [[ -f /etc/postgresql/$version/$name/start.conf ]]; then
      echo manual >"/etc/postgresql/$version/$name/start.conf"
    fi
  done < <(pg_lsclusters -h 2>/dev/null)
fi
echo "setup.sh: all packages present"

# The browser tests' node packages, exactly as the lock file pins them; reinstalled only when
# the lock file changed since the last install.
browser=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/browser" && pwd)
if ! cmp -s "$browser/package-lock.json" "$browser/node_modules/.installed-lock.json"; then
  (cd "$browser" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$browser/package-lock.json" "$browser/node_modules/.installed-lock.json"
fi
echo "setup.sh: browser test packages installed"
