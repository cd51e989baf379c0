# shellcheck shell=bash disable=SC2154
# Sourced by run.sh: starts one qemu guest and watches it, so that a guest that
# cannot run under its accelerator is stopped within seconds instead of holding
# its caller until the time-out.
#
#   vm_boot ACCEL INITRD START_S LIMIT_S LOG SHOW
#
# ACCEL is kvm or tcg. The guest must print its start line (CORVANE_VM_BOOTED) within
# START_S seconds and power off within LIMIT_S seconds; a qemu "KVM internal error"
# or another fatal KVM error stops it at once (qemu would otherwise keep the paused
# guest forever). The serial
# console goes to LOG.console, qemu's own messages to LOG.err; with SHOW=1 both are
# copied to this script's stdout/stderr as they come.
#
# Sets vm_boot_result to one of
#   finished        the guest started and qemu exited by itself
#   no-start        no start line within START_S seconds
#   internal-error  qemu reported a KVM internal error
#   kvm-failure     qemu reported another fatal KVM error (failed entry or run)
#   exited          qemu exited before the guest started
#   timeout         the guest did not power off within LIMIT_S seconds (a LIMIT_S
#                   not above START_S is the caller's to answer for, not a start failure)
# and vm_boot_qemu_status to qemu's exit status (empty when it was stopped).
#
# Needs: qemu (binary), kernel (image), memory (guest RAM) set by the caller.

vm_boot_pid=
vm_boot_tail_pid=

# Stops the running guest, if any: qemu exits on SIGTERM even with a paused vCPU.
vm_boot_stop() {
  local pid=$vm_boot_pid i
  [[ -n $pid ]] || return 0
  if kill -TERM "$pid" 2>/dev/null; then
    for ((i = 0; i < 50; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  vm_boot_pid=
}

vm_boot_stop_tail() {
  [[ -n $vm_boot_tail_pid ]] || return 0
  # tail notices the end of qemu by itself within a second and prints the rest.
  wait "$vm_boot_tail_pid" 2>/dev/null || true
  vm_boot_tail_pid=
}

# grep reads the file itself: in a pipeline under pipefail, an early match would end
# the reader with SIGPIPE and turn a long console's "started" into "not started".
vm_boot_started() { grep -q $'CORVANE_VM_BOOTED\r*$' "$1"; }

vm_boot() {
  local accel=$1 initrd=$2 start_s=$3 limit_s=$4 log=$5 show=$6
  local -a accel_args
  case $accel in
    kvm) accel_args=(-accel kvm -cpu host) ;;
    # This qemu's emulation of cmpxchg16b corrupts the flags now and then (6.12 guests
    # crash in the slab allocator right after one); without cx16 kernels take their
    # other path.
    #
    # Both vCPUs on one host thread unless CORVANE_VM_TCG_THREAD=multi: multi-threaded
    # TCG breaks the guest's live code patching. Switching ftrace call sites on and off
    # (kprobes, the function tracer) while the other vCPU runs them ends in calls to
    # address 0, stale breakpoints or an IPI that never completes, on 6.1, 6.12 and 7.3
    # alike; single-threaded TCG runs the same load clean
    # (scripts/stress-probe-reload.sh), at about the same speed for the probe tests.
    tcg) accel_args=(-accel "tcg,thread=${CORVANE_VM_TCG_THREAD:-single}" -cpu "qemu64,-cx16") ;;
    *) echo "vm-boot: unknown accelerator '$accel'" >&2; return 2 ;;
  esac
  : >"$log.console"
  : >"$log.err"
  vm_boot_result=
  vm_boot_qemu_status=

  "$qemu" "${accel_args[@]}" -nographic -no-reboot -m "$memory" -smp 2 -nic none \
    -kernel "$kernel" -initrd "$initrd" \
    -append "console=ttyS0 panic=-1 quiet rdinit=/init" \
    </dev/null >"$log.console" 2>"$log.err" &
  vm_boot_pid=$!
  if ((show)); then
    tail -n +1 -f --pid="$vm_boot_pid" "$log.console" &
    vm_boot_tail_pid=$!
  fi

  local started=0 begin=$SECONDS elapsed
  while kill -0 "$vm_boot_pid" 2>/dev/null; do
    elapsed=$((SECONDS - begin))
    if grep -q 'KVM internal error' "$log.err"; then
      vm_boot_result=internal-error
    elif grep -q -e 'KVM: entry failed' -e 'kvm run failed' "$log.err"; then
      vm_boot_result=kvm-failure
    elif ((!started)) && vm_boot_started "$log.console"; then
      started=1
    elif ((!started && elapsed >= start_s && elapsed < limit_s)); then
      vm_boot_result=no-start
    elif ((elapsed >= limit_s)); then
      vm_boot_result=timeout
    fi
    if [[ -n $vm_boot_result ]]; then
      vm_boot_stop
      break
    fi
    # Watch closely while the guest starts; afterwards only the error and the limit count.
    if ((started)); then sleep 1; else sleep 0.2; fi
  done

  if [[ -n $vm_boot_pid ]]; then
    vm_boot_qemu_status=0
    wait "$vm_boot_pid" || vm_boot_qemu_status=$?
    vm_boot_pid=
  fi
  vm_boot_stop_tail
  if ((show)) && [[ -s $log.err ]]; then
    cat "$log.err" >&2
  fi
  if [[ -z $vm_boot_result ]]; then
    if vm_boot_started "$log.console"; then
      vm_boot_result=finished
    else
      vm_boot_result=exited
    fi
  fi
  return 0
}

# vm_boot_describe RESULT START_S [LIMIT_S]: words for a result other than "finished".
vm_boot_describe() {
  local result=$1 start_s=$2 limit_s=${3:-?}
  case $result in
    no-start) echo "did not boot within ${start_s} s" ;;
    internal-error) echo "stopped with a KVM internal error" ;;
    kvm-failure) echo "stopped with a KVM failure" ;;
    exited) echo "did not boot (qemu exited with status ${vm_boot_qemu_status:-?})" ;;
    timeout) echo "did not finish within ${limit_s} s" ;;
    *) echo "$result" ;;
  esac
}
