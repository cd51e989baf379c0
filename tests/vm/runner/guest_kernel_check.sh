#!/bin/sh
# Runs in the guest: the kernel has what the probe sets need.
#   guest_kernel_check.sh [GROUP/TRACEPOINT...]
# Always: BTF of the kernel, the kprobe event source, and a kprobe on tcp_sendmsg
# that counts a real TCP send. Each GROUP/TRACEPOINT must exist as a trace event
# and as the BTF type tp_btf programs attach through.
failed=0
check() {
  if eval "$2"; then
    echo "ok   $1"
  else
    echo "FAIL $1"
    failed=1
  fi
}

echo "kernel $(uname -r)"
tracing=/sys/kernel/tracing
check "BTF at /sys/kernel/btf/vmlinux" "[ -s /sys/kernel/btf/vmlinux ]"
check "kprobe event source" "[ -d /sys/bus/event_source/devices/kprobe ]"
for tp in "$@"; do
  name=${tp#*/}
  check "trace event $tp" "[ -d $tracing/events/$tp ]"
  check "BTF type btf_trace_$name" "grep -q btf_trace_$name /sys/kernel/btf/vmlinux"
done

echo 'p:corvane_check tcp_sendmsg' >>$tracing/kprobe_events &&
  echo 1 >$tracing/events/kprobes/corvane_check/enable
check "kprobe on tcp_sendmsg enabled" "[ \"\$(cat $tracing/events/kprobes/corvane_check/enable 2>/dev/null)\" = 1 ]"
nc -l -p 5555 127.0.0.1 >/dev/null &
listener=$!
sleep 1
echo hello | nc -w 2 127.0.0.1 5555
wait $listener
hits=$(awk '$1 == "corvane_check" { print $2 }' $tracing/kprobe_profile 2>/dev/null)
check "kprobe on tcp_sendmsg hit by a TCP send (${hits:-0} hits)" "[ \"\${hits:-0}\" -gt 0 ]"
exit $failed
