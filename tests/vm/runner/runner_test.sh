#!/usr/bin/env bash
# The guest runner's choice of accelerator, driven through a qemu wrapper that plays
# a KVM which works, hangs or stops with an internal error, and a stand-in for the
# KVM device node. Whatever runs under "tcg" is the real qemu booting the real guest,
# so this test fails, rather than skips, where no guest can boot.
#
#   runner_test.sh RUN.SH KERNEL.SH
set -euo pipefail

runner=$(realpath "$1")
kernel=$("$(realpath "$2")")
real_qemu=$(command -v qemu-system-x86_64)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvane-runner-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# The wrapper logs the accelerator of every guest it starts, one per line.
cat >"$tmp/qemu" <<EOF
#!/usr/bin/env bash
real=$real_qemu
accel= prev=
for a in "\$@"; do
  # The accelerator's name, without its options (",thread=...").
  [[ \$prev == -accel ]] && accel=\${a%%,*}
  prev=\$a
done
[[ -n \$accel ]] || exec "\$real" "\$@"
echo "\$accel" >>"\$FAKE_QEMU_LOG"
mode=\$FAKE_TCG
[[ \$accel == kvm ]] && mode=\$FAKE_KVM
case \$mode in
  real) exec "\$real" "\$@" ;;
  works)
    # A KVM that boots: the same guest, emulated.
    args=() skip=0
    for a in "\$@"; do
      if ((skip)); then skip=0; continue; fi
      case \$a in
        kvm) args+=(tcg) ;;
        -cpu) skip=1 ;;
        *) args+=("\$a") ;;
      esac
    done
    exec "\$real" "\${args[@]}" ;;
  hang) echo "Booting from ROM..."; exec sleep 1000 ;;
  internal-error)
    echo "Booting from ROM..."
    echo "KVM internal error. Suberror: 1" >&2
    echo "emulation failure" >&2
    exec sleep 1000 ;;
  started-then-hang) echo CORVANE_VM_BOOTED; exec sleep 1000 ;;
  *) echo "fake qemu: unknown mode '\$mode'" >&2; exit 1 ;;
esac
EOF
chmod +x "$tmp/qemu"

export FAKE_QEMU_LOG=$tmp/calls FAKE_KVM=works FAKE_TCG=real
export CORVANE_VM_QEMU=$tmp/qemu CORVANE_VM_KVM_DEVICE=$tmp/kvm CORVANE_VM_CACHE=$tmp/cache
# The wrapper's working KVM is emulation, as slow to start as TCG; start-up bounds are
# cut short only where a guest is meant not to start.
export CORVANE_VM_KVM_START_TIMEOUT=120
unset CORVANE_VM_ACCEL CORVANE_VM_TCG_START_TIMEOUT
touch "$tmp/kvm"

short=6
# Slack over a start-up bound: packing the initramfs and stopping qemu.
slack=15
# A real boot on a loaded machine; the start-up bound keeps a stuck one shorter.
boot_s=300
failures=0

# expect NAME STATUS LINE CALLS MAX_S [VAR=VALUE...] -- RUN.SH ARGS...
#   The run exits with STATUS, prints "vm-run: LINE", starts guests under exactly
#   CALLS (accelerators in order, space-separated) and takes at most MAX_S seconds.
expect() {
  local name=$1 want_status=$2 want_line=$3 want_calls=$4 max_s=$5
  shift 5
  local -a vars=()
  while [[ $1 != -- ]]; do
    vars+=("$1")
    shift
  done
  shift
  : >"$FAKE_QEMU_LOG"
  local begin=$SECONDS status=0 took calls ok=1
  env "${vars[@]}" "$runner" --kernel "$kernel" "$@" >"$tmp/out" 2>&1 || status=$?
  took=$((SECONDS - begin))
  calls=$(paste -sd' ' "$FAKE_QEMU_LOG")
  if [[ $status != "$want_status" ]]; then
    echo "FAIL $name: status $status, expected $want_status"
    ok=0
  fi
  if ! tr -d '\r' <"$tmp/out" | grep -xF "vm-run: $want_line" >/dev/null; then
    echo "FAIL $name: no line 'vm-run: $want_line'"
    ok=0
  fi
  if [[ $calls != "$want_calls" ]]; then
    echo "FAIL $name: guests started under '$calls', expected '$want_calls'"
    ok=0
  fi
  if ((took > max_s)); then
    echo "FAIL $name: took $took s, expected at most $max_s s"
    ok=0
  fi
  if ((ok)); then
    echo "ok   $name (${took} s)"
  else
    failures=$((failures + 1))
    echo "---- output of $name"
    tr -d '\r' <"$tmp/out" | grep -a -v '^\s*$' | tail -n 25
    echo "----"
  fi
}

guest=(sh -c 'exit 7')
fresh_cache() { rm -rf "$CORVANE_VM_CACHE"; }

echo "== overrides"
expect "forced tcg beside a hanging KVM" 7 "tcg: forced by CORVANE_VM_ACCEL" "tcg" "$boot_s" \
  CORVANE_VM_ACCEL=tcg FAKE_KVM=hang -- -- "${guest[@]}"
expect "forced kvm, no probe" 7 "kvm: forced by CORVANE_VM_ACCEL" "kvm" "$boot_s" \
  CORVANE_VM_ACCEL=kvm -- -- "${guest[@]}"
expect "forced kvm that hangs: 125 within the start-up bound, no fallback" 125 \
  "the guest did not boot within $short s under kvm (forced by CORVANE_VM_ACCEL)" "kvm" $((short + slack)) \
  CORVANE_VM_ACCEL=kvm FAKE_KVM=hang CORVANE_VM_KVM_START_TIMEOUT=$short -- -- "${guest[@]}"
expect "forced kvm with an internal error: 125 at once" 125 \
  "the guest stopped with a KVM internal error under kvm (forced by CORVANE_VM_ACCEL)" "kvm" \
  $((3 + slack)) CORVANE_VM_ACCEL=kvm FAKE_KVM=internal-error \
  -- -- "${guest[@]}"
expect "bad override" 125 "CORVANE_VM_ACCEL must be kvm or tcg, got 'fast'" "" 30 \
  CORVANE_VM_ACCEL=fast -- -- "${guest[@]}"

echo "== no KVM device"
expect "absent device" 7 "tcg: $tmp/no-kvm absent" "tcg" "$boot_s" \
  CORVANE_VM_KVM_DEVICE="$tmp/no-kvm" -- -- "${guest[@]}"

echo "== a KVM that boots, then breaks"
fresh_cache
expect "probe verifies kvm" 7 "kvm: verified" "kvm kvm" "$boot_s" -- -- "${guest[@]}"
expect "cached kvm verdict, no new probe" 7 "kvm: cached verdict" "kvm" "$boot_s" -- -- "${guest[@]}"
expect "internal error: stopped, repeated under tcg" 7 \
  "tcg: kvm guest stopped with a KVM internal error; repeating the run under tcg" "kvm tcg" \
  "$boot_s" FAKE_KVM=internal-error -- -- "${guest[@]}"
expect "verdict turned to tcg" 7 "tcg: cached verdict (kvm guest stopped with a KVM internal error)" \
  "tcg" "$boot_s" FAKE_KVM=works -- -- "${guest[@]}"

echo "== a KVM that hangs"
fresh_cache
expect "probe times out" 7 "tcg: kvm guest did not boot within $short s" "kvm tcg" $((short + slack + boot_s)) \
  FAKE_KVM=hang CORVANE_VM_KVM_START_TIMEOUT=$short -- -- "${guest[@]}"
expect "cached tcg verdict, no new probe" 7 "tcg: cached verdict (kvm guest did not boot within $short s)" \
  "tcg" "$boot_s" FAKE_KVM=hang CORVANE_VM_KVM_START_TIMEOUT=$short -- -- "${guest[@]}"
touch -d '1 minute ago' "$tmp/kvm"
expect "another device node: new probe" 7 "tcg: kvm guest did not boot within $short s" "kvm tcg" \
  $((short + slack + boot_s)) FAKE_KVM=hang CORVANE_VM_KVM_START_TIMEOUT=$short -- -- "${guest[@]}"
cp -p "$tmp/qemu" "$tmp/qemu-copy"
expect "another qemu: new probe" 7 "kvm: verified" "kvm kvm" "$boot_s" \
  CORVANE_VM_QEMU="$tmp/qemu-copy" -- -- "${guest[@]}"
expect "a cached kvm verdict that hangs: repeated under tcg" 7 \
  "tcg: kvm guest did not boot within $short s; repeating the run under tcg" "kvm tcg" \
  $((short + slack + boot_s)) CORVANE_VM_QEMU="$tmp/qemu-copy" FAKE_KVM=hang CORVANE_VM_KVM_START_TIMEOUT=$short -- -- "${guest[@]}"

echo "== no accelerator boots the guest"
fresh_cache
expect "kvm and tcg hang" 125 \
  "no accelerator could boot the guest: under tcg it did not boot within $short s; kvm was ruled out: kvm guest did not boot within $short s" \
  "kvm tcg" $((2 * (short + slack))) FAKE_KVM=hang FAKE_TCG=hang CORVANE_VM_KVM_START_TIMEOUT=$short CORVANE_VM_TCG_START_TIMEOUT=$short \
  -- -- "${guest[@]}"
expect "no device and tcg hangs" 125 \
  "no accelerator could boot the guest: under tcg it did not boot within $short s; kvm was ruled out: $tmp/no-kvm absent" \
  "tcg" $((short + slack)) CORVANE_VM_KVM_DEVICE="$tmp/no-kvm" FAKE_TCG=hang \
  CORVANE_VM_TCG_START_TIMEOUT=$short -- -- "${guest[@]}"

echo "== a guest that says much"
# Far more console output than a pipe holds after the start line.
expect "long console output" 7 "tcg: $tmp/no-kvm absent" "tcg" "$boot_s" \
  CORVANE_VM_KVM_DEVICE="$tmp/no-kvm" -- -- sh -c 'i=0; while [ $i -lt 4000 ]; do
    echo "line $i of a guest that prints much more than one pipe buffer holds....."; i=$((i + 1)); done; exit 7'

echo "== the guest's own time-out"
expect "started guest past its time-out" 124 "the guest did not finish within 5s" "tcg" $((5 + slack)) \
  CORVANE_VM_KVM_DEVICE="$tmp/no-kvm" FAKE_TCG=started-then-hang -- --timeout 5 -- "${guest[@]}"

if ((failures)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
