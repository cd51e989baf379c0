#!/usr/bin/env bash
# Runs one command as root inside a throw-away qemu guest with a Debian cloud kernel
# (kprobes, BTF) and returns the command's exit status.
#
#   scripts/vm/run.sh [--timeout S] [--file SRC:DST]... [--kernel VMLINUZ] -- CMD [ARGS...]
#
# CMD, when it names a host file, is copied into the guest at its own absolute path
# together with its shared libraries; otherwise it is run as a guest command (a
# busybox applet, for example). Each --file copies SRC (file or directory) to DST in
# the guest; executables among them bring their shared libraries too.
#
# The guest has only a loopback interface, carrying 127.0.0.0/8 and 2001:db8::1/128
# and 2001:db8::2/128. The command runs in /tmp with PATH=/bin.
#
# Exit status: the guest command's status; 124 when the guest did not finish within
# the time-out; 125 when the guest could not be prepared, did not boot or printed no
# status line.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
timeout_s=300
kernel=
memory=1G
files=()

die() {
  echo "vm-run: $*" >&2
  exit 125
}

while (($#)); do
  case $1 in
    --timeout) timeout_s=$2; shift 2 ;;
    --file) files+=("$2"); shift 2 ;;
    --kernel) kernel=$2; shift 2 ;;
    --memory) memory=$2; shift 2 ;;
    --) shift; break ;;
    *) die "unknown option '$1' (usage: run.sh [--timeout S] [--file SRC:DST]... -- CMD [ARGS...])" ;;
  esac
done
(($#)) || die "no command given"
[[ $timeout_s =~ ^[0-9]+$ ]] || die "--timeout needs whole seconds, got '$timeout_s'"

if [[ -z $kernel ]]; then
  kernel=$("$here/kernel.sh") || die "no guest kernel (see the vm-kernel messages above)"
fi
[[ -r $kernel ]] || die "guest kernel $kernel is not readable"

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-vm.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,corvane}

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

add_file /bin/busybox /bin/busybox
ln -s busybox "$root/bin/sh"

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

(cd "$root" && find . -print0 | cpio --quiet -o -0 -H newc | gzip -1) >"$work/initrd.gz" ||
  die "could not pack the initramfs"

accel=(-accel tcg)
if [[ -r /dev/kvm && -w /dev/kvm ]]; then
  accel=(-accel kvm -cpu host)
fi

log=$work/console.log
set +e
timeout -k 10 "$timeout_s" qemu-system-x86_64 "${accel[@]}" -nographic -no-reboot \
  -m "$memory" -smp 2 -nic none \
  -kernel "$kernel" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 panic=-1 quiet rdinit=/init" </dev/null 2>&1 |
  tee "$log"
rcs=("${PIPESTATUS[@]}")
set -e
qemu_rc=${rcs[0]}

if ((qemu_rc == 124 || qemu_rc == 137)); then
  echo "vm-run: the guest did not finish within ${timeout_s}s" >&2
  exit 124
fi
if ! tr -d '\r' <"$log" | grep -q 'CORVANE_VM_BOOTED$'; then
  die "the guest did not boot (qemu exit status $qemu_rc, no start line from /init)"
fi
status=$(tr -d '\r' <"$log" | sed -n 's/^CORVANE_VM_EXIT=\([0-9]\{1,3\}\)$/\1/p' | tail -n1)
if [[ -z $status ]]; then
  die "the guest booted but printed no CORVANE_VM_EXIT status line (qemu exit status $qemu_rc)"
fi
exit "$status"
