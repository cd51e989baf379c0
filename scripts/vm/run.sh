#!/usr/bin/env bash
# Runs one command as root inside a throw-away qemu guest with a Debian cloud kernel
# (kprobes, BTF) and returns the command's exit status.
#
#   scripts/vm/run.sh [--timeout S] [--file SRC:DST]... [--module NAME]... [--memory SIZE]
#                     [--kernel VMLINUZ | --kernel-flavor FLAVOR] -- CMD [ARGS...]
#
# CMD, when it names a host file, is copied into the guest at its own absolute path
# together with its shared libraries; otherwise it is run as a guest command (a
# busybox applet, for example). Each --file copies SRC (file or directory) to DST in
# the guest; executables among them bring their shared libraries too.
#
# Each --module loads the guest kernel's module NAME (a driver built as a module,
# such as ipvlan) before CMD runs; it is taken from the modules beside the kernel
# image and must need no other module.
#
# --kernel-flavor picks the kernel scripts/vm/kernel.sh fetches (bookworm, 6.1, the
# default; backports, 6.12; trixie-backports, 7.x); --kernel boots the given image.
#
# The guest has only a loopback interface, carrying 127.0.0.0/8 and 2001:db8::1/128
# and 2001:db8::2/128. The command runs in /tmp with PATH=/bin.
#
# Accelerator: KVM only where a minimal guest was seen to boot under it, else TCG
# (software emulation). The verdict is cached in the VM cache, keyed by the qemu
# binary and version, the kernel image and the KVM device node, so the probe boot
# costs its seconds once. Every run prints one "vm-run: ACCEL: why" line. A guest
# that fails under KVM (a KVM internal error, or no start line within the start-up
# bound) is stopped at once and the run is repeated under TCG, which then becomes the
# cached verdict.
#
# Environment:
#   CORVANE_VM_ACCEL=kvm|tcg        use this accelerator, no probe and no fallback
#   CORVANE_VM_TCG_THREAD=single|multi
#                                   TCG on one host thread for all vCPUs (the default),
#                                   or one each (qemu's own default); see boot.sh
#   CORVANE_VM_CACHE                VM cache (default ${XDG_CACHE_HOME:-~/.cache}/corvane-vm)
#   CORVANE_VM_QEMU                 qemu binary (default qemu-system-x86_64)
#   CORVANE_VM_KVM_DEVICE           KVM device node (default /dev/kvm)
#   CORVANE_VM_KVM_START_TIMEOUT    seconds a KVM guest has to start (default 20)
#   CORVANE_VM_TCG_START_TIMEOUT    seconds a TCG guest has to start (default 120)
#
# Exit status: the guest command's status; 124 when the guest did not finish within
# the time-out; 125 when the guest could not be prepared, did not boot or printed no
# status line.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
timeout_s=300
kernel=
kernel_flavor=
memory=1G
files=()
modules=()
qemu=${CORVANE_VM_QEMU:-qemu-system-x86_64}
kvm_device=${CORVANE_VM_KVM_DEVICE:-/dev/kvm}
kvm_start_s=${CORVANE_VM_KVM_START_TIMEOUT:-20}
tcg_start_s=${CORVANE_VM_TCG_START_TIMEOUT:-120}
cache=${CORVANE_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane-vm}

# shellcheck source-path=SCRIPTDIR
source "$here/boot.sh"

die() {
  echo "vm-run: $*" >&2
  exit 125
}

while (($#)); do
  case $1 in
    --timeout) timeout_s=$2; shift 2 ;;
    --file) files+=("$2"); shift 2 ;;
    --module) modules+=("$2"); shift 2 ;;
    --kernel) kernel=$2; shift 2 ;;
    --kernel-flavor) kernel_flavor=$2; shift 2 ;;
    --memory) memory=$2; shift 2 ;;
    --) shift; break ;;
    *) die "unknown option '$1' (usage: run.sh [--timeout S] [--file SRC:DST]... [--kernel-flavor F] -- CMD [ARGS...])" ;;
  esac
done
(($#)) || die "no command given"
[[ $timeout_s =~ ^[0-9]+$ ]] || die "--timeout needs whole seconds, got '$timeout_s'"
case ${CORVANE_VM_TCG_THREAD:-} in
  '' | single | multi) ;;
  *) die "CORVANE_VM_TCG_THREAD must be single or multi, got '$CORVANE_VM_TCG_THREAD'" ;;
esac
for bound in "$kvm_start_s" "$tcg_start_s"; do
  [[ $bound =~ ^[1-9][0-9]*$ ]] || die "start-up bounds need whole seconds, got '$bound'"
done
command -v "$qemu" >/dev/null || die "no qemu binary '$qemu' (scripts/setup.sh installs qemu-system-x86)"

if [[ -z $kernel ]]; then
  flavor_args=()
  [[ -n $kernel_flavor ]] && flavor_args=(--flavor "$kernel_flavor")
  kernel=$("$here/kernel.sh" "${flavor_args[@]}") || die "no guest kernel (see the vm-kernel messages above)"
fi
[[ -r $kernel ]] || die "guest kernel $kernel is not readable"

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-vm.XXXXXX")
trap 'vm_boot_stop; vm_boot_stop_tail; rm -rf "$work"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
root=$work/root

# Copies a host file to the same or a given path in the guest, plus, for a
# dynamically linked executable, every library of its closure and the loader.
add_file() {
  local src=$1 dst=$2
  mkdir -p "$root$(dirname "$dst")"
  cp -L --preserve=mode "$src" "$root$dst"
  local lib
  # ldd lists the whole closure: "name => /path (addr)" and "/path/to/loader (addr)".
  if ldd "$src" >/dev/null 2>&1; then
    while read -r lib; do
      [[ -e $root$lib ]] && continue
      mkdir -p "$root$(dirname "$lib")"
      cp -L "$lib" "$root$lib"
    done < <(ldd "$src" | sed -n -e 's/^.*=> \(\/[^ ]*\) (0x.*$/\1/p' -e 's/^[[:space:]]*\(\/[^ ]*\) (0x.*$/\1/p')
  fi
}

add_tree() {
  local src=$1 dst=$2 f
  if [[ -d $src ]]; then
    while IFS= read -r -d '' f; do
      add_file "$f" "$dst/${f#"$src"/}"
    done < <(find "$src" -type f -print0)
  else
    add_file "$src" "$dst"
  fi
}

# A guest root holding busybox and the /init that runs /corvane/command. add_file
# sees this function's root.
make_root() {
  local root=$1
  mkdir -p "$root"/{bin,dev,proc,sys,tmp,corvane}
  add_file /bin/busybox /bin/busybox
  ln -s busybox "$root/bin/sh"
  cat >"$root/init" <<'EOF'
#!/bin/sh
/bin/busybox --install -s /bin
export PATH=/bin HOME=/tmp TERM=dumb
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t bpf bpf /sys/fs/bpf
mount -t debugfs debugfs /sys/kernel/debug
mount -t tracefs tracefs /sys/kernel/tracing 2>/dev/null
for m in /corvane/modules/*.ko; do
  [ -e "$m" ] && insmod "$m"
done
ip link set lo up
ip -6 addr add 2001:db8::1/128 dev lo
ip -6 addr add 2001:db8::2/128 dev lo
echo CORVANE_VM_BOOTED
cd /tmp
sh /corvane/command
status=$?
printf '\nCORVANE_VM_EXIT=%d\n' "$status"
sync
poweroff -f
EOF
  chmod +x "$root/init"
}

pack_initrd() {
  (cd "$1" && find . -print0 | cpio --quiet -o -0 -H newc | gzip -1) >"$2" ||
    die "could not pack the initramfs"
}

make_root "$root"
cmd=$1
shift
if [[ -f $cmd ]]; then
  cmd=$(realpath "$cmd")
  add_file "$cmd" "$cmd"
fi
for spec in "${files[@]}"; do
  [[ $spec == *:* ]] || die "--file needs SRC:DST, got '$spec'"
  src=${spec%%:*}
  dst=${spec#*:}
  [[ -e $src ]] || die "--file source $src does not exist"
  [[ $dst == /* ]] || die "--file destination must be absolute, got '$dst'"
  add_tree "$src" "$dst"
done

# The kernel package keeps its modules beside the image: boot/vmlinuz-V and
# lib/modules/V/ (usr/lib/modules/V/ in newer ones, which compress them too).
if ((${#modules[@]})); then
  version=$(basename "$kernel")
  version=${version#vmlinuz-}
  package=$(dirname "$(dirname "$(realpath "$kernel")")")
  moddir=$package/lib/modules/$version
  [[ -d $moddir ]] || moddir=$package/usr/lib/modules/$version
  mkdir -p "$root/corvane/modules"
  n=0
  for m in "${modules[@]}"; do
    found=$(find "$moddir" -name "$m.ko" -o -name "$m.ko.xz" -o -name "$m.ko.zst" | head -n 1)
    [[ -n $found ]] || die "no module $m under $moddir"
    n=$((n + 1))
    out=$root/corvane/modules/$(printf '%02d' "$n")-$m.ko
    case $found in
      *.xz) xz -dc "$found" >"$out" ;;
      *.zst) zstd -qdc "$found" >"$out" ;;
      *) cp "$found" "$out" ;;
    esac || die "could not unpack module $found"
  done
fi

# The command line, each word single-quoted for the guest shell.
quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
{
  quote "$cmd"
  for a in "$@"; do
    printf ' '
    quote "$a"
  done
  printf '\n'
} >"$root/corvane/command"

pack_initrd "$root" "$work/initrd.gz"

say() { echo "vm-run: $*" >&2; }

start_bound() { if [[ $1 == kvm ]]; then echo "$kvm_start_s"; else echo "$tcg_start_s"; fi; }

# The verdict is only as good as the qemu, kernel and KVM device it was found with.
verdict_key() {
  local qemu_path
  qemu_path=$(command -v "$qemu")
  {
    echo "qemu $(realpath "$qemu_path") $(stat -L -c '%s %Y' "$qemu_path")"
    "$qemu" --version 2>&1 | sed -n 1p
    echo "kernel $(realpath "$kernel") $(stat -L -c '%s %Y' "$kernel")"
    echo "device $(realpath "$kvm_device") $(stat -L -c '%t:%T %Z' "$kvm_device")"
  } | sha256sum | cut -c1-32
}

# write_verdict ACCEL WHY: atomically, as concurrent runs may read it.
write_verdict() {
  mkdir -p "$cache/accel"
  local tmp
  tmp=$(mktemp "$cache/accel/.verdict.XXXXXX")
  printf '%s\n%s\n' "$1" "$2" >"$tmp"
  mv -f "$tmp" "$verdict_file"
}

# Boots a guest that only prints its status under KVM. Sets accel and why.
probe_kvm() {
  make_root "$work/probe"
  echo true >"$work/probe/corvane/command"
  pack_initrd "$work/probe" "$work/probe.gz"
  vm_boot kvm "$work/probe.gz" "$kvm_start_s" $((kvm_start_s + 10)) "$work/probe" 0
  local status
  status=$(tr -d '\r' <"$work/probe.console" | sed -n 's/^CORVANE_VM_EXIT=\([0-9]*\)$/\1/p')
  cp "$work/probe.console" "$cache/accel/$key.probe-console.log" 2>/dev/null || true
  cp "$work/probe.err" "$cache/accel/$key.probe-qemu.log" 2>/dev/null || true
  if [[ $vm_boot_result == finished && $status == 0 ]]; then
    accel=kvm why=verified
  elif [[ $vm_boot_result == finished ]]; then
    accel=tcg why="kvm guest printed no status line"
  else
    accel=tcg why="kvm guest $(vm_boot_describe "$vm_boot_result" "$kvm_start_s" $((kvm_start_s + 10)))"
  fi
}

# Sets accel (kvm or tcg), why (for the report line), forced, and, when KVM was
# considered, key and verdict_file.
choose_accel() {
  forced=0 key='' verdict_file=''
  case ${CORVANE_VM_ACCEL:-} in
    kvm | tcg)
      accel=$CORVANE_VM_ACCEL why="forced by CORVANE_VM_ACCEL" forced=1
      return
      ;;
    '' | auto) ;;
    *) die "CORVANE_VM_ACCEL must be kvm or tcg, got '$CORVANE_VM_ACCEL'" ;;
  esac
  if [[ ! -e $kvm_device ]]; then
    accel=tcg why="$kvm_device absent"
    return
  fi
  if [[ ! -r $kvm_device || ! -w $kvm_device ]]; then
    accel=tcg why="$kvm_device not readable and writable by $(id -un)"
    return
  fi
  mkdir -p "$cache/accel"
  key=$(verdict_key)
  verdict_file=$cache/accel/$key
  # One probe per machine even when several runs start together.
  exec 8>"$cache/accel/.lock"
  flock 8
  local cached='' cached_why=''
  if [[ -f $verdict_file ]]; then
    { read -r cached && read -r cached_why; } <"$verdict_file" || true
  fi
  if [[ $cached == kvm ]]; then
    accel=kvm why="cached verdict"
  elif [[ $cached == tcg ]]; then
    accel=tcg why="cached verdict ($cached_why)"
  else
    probe_kvm
    write_verdict "$accel" "$why"
  fi
  flock -u 8
  exec 8>&-
}

# run_guest ACCEL: boots the command's guest with the console shown.
run_guest() {
  vm_boot "$1" "$work/initrd.gz" "$(start_bound "$1")" "$timeout_s" "$work/run" 1
}

choose_accel
say "$accel: $why"
run_guest "$accel"

if [[ $accel == kvm && $forced == 0 ]] &&
  [[ $vm_boot_result =~ ^(no-start|internal-error|kvm-failure|exited)$ ]]; then
  failure=$(vm_boot_describe "$vm_boot_result" "$kvm_start_s")
  why="kvm guest $failure"
  say "tcg: kvm guest $failure; repeating the run under tcg"
  accel=tcg
  run_guest tcg
  # A guest that cannot start under TCG either says nothing against KVM.
  if [[ $vm_boot_result == finished || $vm_boot_result == timeout ]]; then
    write_verdict tcg "$why"
  fi
fi

case $vm_boot_result in
  finished) ;;
  timeout)
    say "the guest did not finish within ${timeout_s}s"
    exit 124
    ;;
  *)
    failure=$(vm_boot_describe "$vm_boot_result" "$(start_bound "$accel")")
    if [[ $accel == tcg && $forced == 0 ]]; then
      die "no accelerator could boot the guest: under tcg it $failure; kvm was ruled out: $why"
    fi
    die "the guest $failure under $accel ($why)"
    ;;
esac

status=$(tr -d '\r' <"$work/run.console" | sed -n 's/^CORVANE_VM_EXIT=\([0-9]\{1,3\}\)$/\1/p' | tail -n1)
if [[ -z $status ]]; then
  die "the guest booted but printed no CORVANE_VM_EXIT status line (qemu exit status ${vm_boot_qemu_status:-?})"
fi
exit "$status"
