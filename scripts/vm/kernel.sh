#!/usr/bin/env bash
# Prints the path of a Debian cloud kernel image for the test guest, fetching and
# unpacking the package into a cache on first use. Nothing is installed on the host.
#
#   scripts/vm/kernel.sh [--flavor bookworm|backports|trixie-backports|bullseye]
#
# Flavors (default $CORVANE_VM_KERNEL_FLAVOR, else bookworm):
#   bookworm   the release's cloud kernel (6.1: kprobes, BTF), from the system's
#              package index
#   backports  the cloud kernel of bookworm-backports (6.12: kprobes, BTF, the socket
#              length tracepoints but not tcp:tcp_sendmsg_locked)
#   trixie-backports
#              the cloud kernel of trixie-backports (7.x: kprobes, BTF, every
#              tracepoint the probes use)
#   bullseye   the previous release's cloud kernel (5.10: kprobes, BTF; of the
#              tracepoints only net:net_dev_queue)
# The flavors other than bookworm come from a private package index under the cache
# that holds only that suite, on the system's Debian mirror; the system's apt configuration is
# left alone.
#
# Cache: $CORVANE_VM_CACHE, else ${XDG_CACHE_HOME:-~/.cache}/corvane-vm. Once a kernel
# of a flavor is cached the script works offline: when the package index cannot be
# read or the download fails, the newest cached kernel of that flavor is used.
set -euo pipefail

meta_package=linux-image-cloud-amd64
flavor=${CORVANE_VM_KERNEL_FLAVOR:-bookworm}
cache=${CORVANE_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane-vm}

say() { echo "vm-kernel: $*" >&2; }

while (($#)); do
  case $1 in
    --flavor) flavor=$2; shift 2 ;;
    *) say "unknown option '$1' (usage: kernel.sh [--flavor bookworm|backports|trixie-backports|bullseye])"; exit 2 ;;
  esac
done

# apt_opts: how apt sees the flavor's package index; suite: the private index's
# suite, empty for the system's index. store: where the flavor's kernels live.
apt_opts=()
sources_list=
suite=
case $flavor in
  bookworm)
    store=$cache
    ;;
  backports)
    store=$cache/backports
    suite=bookworm-backports
    ;;
  trixie-backports)
    store=$cache/trixie-backports
    suite=trixie-backports
    ;;
  bullseye)
    store=$cache/bullseye
    suite=bullseye
    ;;
  *)
    say "unknown kernel flavor '$flavor' (bookworm, backports, trixie-backports or bullseye)"
    exit 2
    ;;
esac
mkdir -p "$store"

# The Debian mirror the system's bookworm index comes from.
system_mirror() {
  local policy
  policy=$(apt-cache policy 2>/dev/null) || true
  awk '$2 ~ /^https?:\/\// && $3 == "bookworm/main" && $5 == "Packages" { print $2; exit }' <<<"$policy"
}

# A package index of the suite alone, with its own state and an empty
# list of installed packages, so that the meta package resolves to the backports
# version whatever the host has installed.
private_index() {
  local dir=$store/apt
  mkdir -p "$dir/lists/partial" "$dir/archives/partial"
  [[ -e $dir/status ]] || : >"$dir/status"
  sources_list=$dir/sources.list
  apt_opts=(-o "Dir::Etc::sourcelist=$sources_list" -o Dir::Etc::sourceparts=-
    -o "Dir::State=$dir" -o "Dir::State::lists=$dir/lists" -o "Dir::State::status=$dir/status"
    -o "Dir::Cache=$dir" -o "Dir::Cache::archives=$dir/archives"
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
}

# Follows the system's mirror each time the private index is refreshed.
write_private_sources() {
  local mirror keyring=/usr/share/keyrings/debian-archive-keyring.gpg options=
  mirror=$(system_mirror)
  [[ -r $keyring ]] && options="[signed-by=$keyring] "
  echo "deb ${options}${mirror:-http://deb.debian.org/debian} $suite main" >"$sources_list"
}

refresh_index() {
  [[ -n $suite ]] && write_private_sources
  apt-get "${apt_opts[@]}" update -qq >&2 || true
}

# The meta package depends on exactly one versioned image package.
# Empty when the index does not know the meta package (or there is no index yet).
resolve_package() {
  local depends
  depends=$(apt-cache "${apt_opts[@]}" depends "$meta_package" 2>/dev/null) || true
  awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9].*-cloud-amd64$/ { print $2; exit }' <<<"$depends"
}

# An image counts as cached with its modules (guest tests load some of them).
cached_image() {
  local pkg=$1
  compgen -G "$store/$pkg/lib/modules/*/kernel" >/dev/null ||
    compgen -G "$store/$pkg/usr/lib/modules/*/kernel" >/dev/null ||
    return 0
  compgen -G "$store/$pkg/boot/vmlinuz-*" | head -n1 || true
}

newest_cached_image() {
  compgen -G "$store/linux-image-*/boot/vmlinuz-*" | sort -V | tail -n1 || true
}

# Newer kernel packages leave the image to a linux-binary-* package they depend on.
image_carrier() {
  local pkg=$1 depends
  depends=$(apt-cache "${apt_opts[@]}" depends "$pkg" 2>/dev/null) || true
  awk -v pkg="$pkg" '$1 == "Depends:" && $2 ~ /^linux-binary-[0-9]/ { found = $2; exit }
                     END { print (found != "" ? found : pkg) }' <<<"$depends"
}

# Newer kernel packages leave the modules to a linux-modules-* package; none for older ones.
modules_carrier() {
  local pkg=$1 depends
  depends=$(apt-cache "${apt_opts[@]}" depends "$pkg" 2>/dev/null) || true
  awk '$1 == "Depends:" && $2 ~ /^linux-modules-[0-9]/ { print $2; exit }' <<<"$depends"
}

# download PKG: the kernel of PKG and its modules, unpacked to $store/PKG.
download() {
  local pkg=$1 carrier tmp
  carrier=$(image_carrier "$pkg")
  tmp=$(mktemp -d "$store/.fetch.XXXXXX")
  if ! (cd "$tmp" && apt-get "${apt_opts[@]}" download -q "$carrier" >&2); then
    say "download of $carrier failed; refreshing the package index"
    refresh_index
    if ! (cd "$tmp" && apt-get "${apt_opts[@]}" download -q "$carrier" >&2); then
      rm -rf "$tmp"
      return 1
    fi
  fi
  local modules
  modules=$(modules_carrier "$pkg")
  if [[ -n $modules ]] && ! (cd "$tmp" && apt-get "${apt_opts[@]}" download -q "$modules" >&2); then
    rm -rf "$tmp"
    return 1
  fi
  mkdir -p "$tmp/root"
  dpkg -x "$tmp"/"$carrier"_*.deb "$tmp/root"
  [[ -z $modules ]] || dpkg -x "$tmp"/"$modules"_*.deb "$tmp/root"
  # Newer packages keep the image beside the modules; the cache keeps one layout.
  local moved
  for moved in "$tmp"/root/usr/lib/modules/*/vmlinuz; do
    [[ -f $moved ]] || continue
    mkdir -p "$tmp/root/boot"
    mv "$moved" "$tmp/root/boot/vmlinuz-$(basename "$(dirname "$moved")")"
  done
  if ! compgen -G "$tmp/root/boot/vmlinuz-*" >/dev/null; then
    say "package $carrier holds no /boot/vmlinuz-*"
    rm -rf "$tmp"
    return 1
  fi
  rm -f "$tmp"/*.deb
  # Publish atomically so a concurrent reader never sees a half-unpacked tree.
  rm -rf "${store:?}/$pkg"
  mv "$tmp/root" "$store/$pkg"
  rm -rf "$tmp"
}

exec 9>"$cache/.lock"
flock 9

[[ -n $suite ]] && private_index

pkg=$(resolve_package)
if [[ -z $pkg ]]; then
  say "cannot resolve $meta_package ($flavor) from the package index; refreshing it"
  refresh_index
  pkg=$(resolve_package)
fi

image=
if [[ -n $pkg ]]; then
  image=$(cached_image "$pkg")
  if [[ -z $image ]]; then
    say "fetching $pkg ($flavor) into $store"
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
  say "no $flavor guest kernel available: ${pkg:-$meta_package} could not be fetched and the cache $store holds none"
  exit 1
fi
echo "$image"
