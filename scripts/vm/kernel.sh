#!/usr/bin/env bash
# Prints the path of a Debian cloud kernel image for the test guest, fetching and
# unpacking the package into a cache on first use. Nothing is installed on the host.
#
#   scripts/vm/kernel.sh            path of the vmlinuz to boot
#
# Cache: $CORVANE_VM_CACHE, else ${XDG_CACHE_HOME:-~/.cache}/corvane-vm. Once a kernel
# is cached the script works offline: when the package index cannot be read or the
# download fails, the newest cached kernel is used.
set -euo pipefail

meta_package=linux-image-cloud-amd64
cache=${CORVANE_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane-vm}
mkdir -p "$cache"

say() { echo "vm-kernel: $*" >&2; }

# The meta package depends on exactly one versioned image package.
resolve_package() {
  apt-cache depends "$meta_package" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-cloud-amd64\)$/\1/p' | head -n1
}

cached_image() {
  local pkg=$1
  compgen -G "$cache/$pkg/boot/vmlinuz-*" | head -n1 || true
}

newest_cached_image() {
  compgen -G "$cache/linux-image-*/boot/vmlinuz-*" | sort -V | tail -n1 || true
}

download() {
  local pkg=$1 tmp
  tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
  if ! (cd "$tmp" && apt-get download -q "$pkg" >&2); then
    say "download of $pkg failed; refreshing the package index"
    apt-get update -qq >&2 || true
    if ! (cd "$tmp" && apt-get download -q "$pkg" >&2); then
      rm -rf "$tmp"
      return 1
    fi
  fi
  mkdir -p "$tmp/root"
  dpkg -x "$tmp"/"$pkg"_*.deb "$tmp/root"
  if ! compgen -G "$tmp/root/boot/vmlinuz-*" >/dev/null; then
    say "package $pkg holds no /boot/vmlinuz-*"
    rm -rf "$tmp"
    return 1
  fi
  rm -f "$tmp"/*.deb
  # Publish atomically so a concurrent reader never sees a half-unpacked tree.
  rm -rf "$cache/$pkg"
  mv "$tmp/root" "$cache/$pkg"
  rm -rf "$tmp"
}

exec 9>"$cache/.lock"
flock 9

pkg=$(resolve_package)
if [[ -z $pkg ]]; then
  say "cannot resolve $meta_package from the package index; refreshing it"
  apt-get update -qq >&2 || true
  pkg=$(resolve_package)
fi

image=
if [[ -n $pkg ]]; then
  image=$(cached_image "$pkg")
  if [[ -z $image ]]; then
    say "fetching $pkg into $cache"
    if download "$pkg"; then
      image=$(cached_image "$pkg")
    fi
  fi
fi
if [[ -z $image ]]; then
  image=$(newest_cached_image)
  if [[ -n $image ]]; then
    say "using cached $image (could not fetch ${pkg:-$meta_package})"
  fi
fi
if [[ -z $image ]]; then
  say "no guest kernel available: ${pkg:-$meta_package} could not be fetched and the cache $cache is empty"
  exit 1
fi
echo "$image"
