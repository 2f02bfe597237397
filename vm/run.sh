#!/usr/bin/env bash
# run.sh SOURCE BUILD [sanitized]: the kernel tests.  Boots Debian's kernel
# in QEMU with the kit's programs in an initramfs; the guest runs the cases
# of vm/cases against the kernel's own parport, parport_pc, ppdev and lp
# drivers, and orvosim's device answers behind QEMU's parallel port
# (port_model.cpp, preloaded into QEMU).  Each case is then checked here:
# the program's exit status and output, the device's report, and the bytes
# the device saved against the input.
#
# Exits 0 when every case holds, 1 when one does not, and 77 (a skip) with
# the reason when the test cannot run here: no QEMU or packages to be had.
# ORVO_VM_ACCEL=kvm or tcg chooses the accelerator; otherwise KVM is tried
# once (the verdict is kept in the cache) and TCG used where it fails.
set -euo pipefail
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "${3:-}" = sanitized ] &&
  skip "the guest runs the plain build's programs: run ctest -L vm in a build without ORVO_SANITIZE"
[ "$(uname -m)" = x86_64 ] || skip "the guest is an x86_64 machine; this one is $(uname -m)"

cache=$build/vm-cache
work=$build/vm-run
reason=$(bash "$source/vm/fetch.sh" "$cache" 2>&1) || {
  status=$?
  [ $status -eq 77 ] && skip "$reason"
  echo "$reason"
  exit 1
}
while IFS='=' read -r key value; do
  [ -n "$key" ] && declare "$key=$value"
done < "$cache/vm.env"

rm -rf "$work"
mkdir -p "$work/out"
root=$work/root

# The initramfs: busybox, the programs with every library they load, the
# parport modules, the cases and their inputs, and two users besides root.
mkdir -p "$root"/{bin,kit/bin,proc,sys,dev,tmp,etc,vm/inputs} "$root/lib/modules"
chmod 1777 "$root/tmp"
cp "$BUSYBOX" "$root/bin/busybox"
release=${MODULES##*/}
for module in parport/parport.ko parport/parport_pc.ko char/ppdev.ko char/lp.ko \
  usb/common/usb-common.ko usb/core/usbcore.ko usb/host/xhci-hcd.ko usb/host/xhci-pci.ko \
  usb/serial/usbserial.ko usb/serial/ftdi_sio.ko; do
  mkdir -p "$root/lib/modules/$release/kernel/drivers/${module%/*}"
  cp "$MODULES/kernel/drivers/$module" "$root/lib/modules/$release/kernel/drivers/$module"
done
for program in kadrix peloran orvoprobe vm_serial; do
  cp "$build/bin/$program" "$root/kit/bin/"
  for library in $(ldd "$build/bin/$program" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
done
cp "$source/vm/guest_init.sh" "$root/init"
# ORVO_VM_ONLY, a pattern of grep -E, runs only the cases whose names match.
grep -E "^(#|(${ORVO_VM_ONLY:-.*})[[:space:]]*\|)" "$source/vm/cases" > "$work/cases"
# The bridge's cases need its firmware and its simulation, which the build
# makes only where avr-gcc and simavr are installed.
if [ ! -x "$build/bin/bridge_harness" ] || [ ! -f "$build/bridge/orvobridge.elf" ]; then
  skipped=$(grep -cE '^[^#|]*\|[^|]*\|[^|]*\|[[:space:]]*bridge' "$work/cases" || true)
  if [ "$skipped" -gt 0 ]; then
    echo "vm: the bridge's cases skipped ($skipped): this build has no bridge_harness or no firmware" \
      "(they need gcc-avr, avr-libc, binutils-avr, simavr, libsimavr-dev and libelf-dev)"
    sed -i -E '/^[^#|]*\|[^|]*\|[^|]*\|[[:space:]]*bridge/d' "$work/cases"
  fi
fi
cp "$work/cases" "$root/vm/cases"
cp -r "$source/vm/bin" "$root/vm/bin"
cp "$source/vm/mdev.conf" "$root/etc/mdev.conf"
printf '%s\n' 'root:x:0:0:root:/tmp:/bin/sh' 'plain:x:1000:1000::/tmp:/bin/sh' \
  'porter:x:1001:1001::/tmp:/bin/sh' > "$root/etc/passwd"
printf '%s\n' 'root:x:0:' 'lp:x:7:porter' 'dialout:x:20:porter' 'plain:x:1000:' 'porter:x:1001:' \
  > "$root/etc/group"

inputs=$root/vm/inputs
byte() { printf "\\x$(printf %02x "$1")"; }
# Byte 136 of an image chooses the family by its bit 5.
image() {
  head -c 136 /dev/urandom
  byte "$2"
  head -c $(($1 - 137)) /dev/urandom
}
image 2000 0x01 > "$inputs/image.orx"
image 2000 0x21 > "$inputs/image-second.orx"
image 120000 0x00 > "$inputs/big.orx"
head -c 1500 /dev/urandom > "$inputs/app.bin"
"$build/bin/make_container" "$inputs/app.app" APP="$inputs/app.bin"
head -c 120000 /dev/urandom > "$work/big.bin"
"$build/bin/make_container" "$inputs/big.app" BIG="$work/big.bin"
chmod -R a+rX "$root/vm"
(cd "$root" && find . | "$root/bin/busybox" cpio -o -H newc 2>/dev/null) | gzip -1 > "$work/initramfs.gz"

# QEMU, from the cache when the machine has none.
# Its environment is QEMU's alone: the device's keeper must not start in
# timeout as well, to read the guest's line in its place.
# Each setting one word, whatever the paths hold (a space, a quote).
qemuEnvironment=()
[ -z "${QEMU_LIBRARY_PATH:-}" ] || qemuEnvironment+=("LD_LIBRARY_PATH=$QEMU_LIBRARY_PATH")
[ -z "${QEMU_MODULE_DIR:-}" ] || qemuEnvironment+=("QEMU_MODULE_DIR=$QEMU_MODULE_DIR")
firmware=()
preload=()
IFS=: read -r -a directories <<< "${QEMU_FIRMWARE:-}"
for directory in "${directories[@]}"; do firmware+=(-L "$directory"); done
boot() {
  local accel=$1 bound=$2 append=$3
  shift 3
  timeout -k 5 "$bound" env "${qemuEnvironment[@]}" "${preload[@]}" "$QEMU" "${firmware[@]}" -accel "$accel" -m 256 -display none \
    -serial "file:$work/console.log" -no-reboot -nic none -kernel "$VMLINUZ" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 panic=-1 quiet $append" "$@"
}

accel=${ORVO_VM_ACCEL:-}
if [ -z "$accel" ]; then
  if [ -s "$cache/accel" ]; then
    accel=$(cat "$cache/accel")
  else
    # In some nested settings KVM opens but the guest never runs.
    accel=tcg
    if [ -w /dev/kvm ] && boot kvm 20 orvovm=probe -monitor none > /dev/null 2>&1 &&
      grep -q 'ORVOVM probe ok' "$work/console.log"; then
      accel=kvm
    fi
    echo "$accel" > "$cache/accel"
  fi
fi
echo "vm: booting Debian's kernel ${release} under ${accel}"

mkfifo "$work/control.in" "$work/control.out" "$work/usbline.in" "$work/usbline.out" \
  "$work/monitor.in" "$work/monitor.out"
# The USB cases' keeper: it plugs an adapter for each and stands behind it.
bash "$source/vm/usb_keeper.sh" "$work" "$build" > "$work/usb_keeper.log" 2>&1 &
usbKeeper=$!
trap 'kill $usbKeeper 2>/dev/null' EXIT
echo "vm: the USB cases' adapters stand on pseudo-terminals, which carry the rate the guest sets" \
  "(QEMU passes it on at 10/11 of itself, rounded up to a terminal's rate: 1000000 baud arrives" \
  "as 921600); a socket chardev would carry the bytes but no rate"
started=$(date +%s)
status=0
# LD_PRELOAD splits its list at spaces and cannot quote one: the library is
# named alone and found through the library path.
preload=(LD_PRELOAD=liborvo_vm_port.so
  "LD_LIBRARY_PATH=$build/vm${QEMU_LIBRARY_PATH:+:$QEMU_LIBRARY_PATH}" ORVO_VM_NODE="$work/port"
  ORVO_VM_CONTROL="$work/control" ORVO_VM_OUT="$work/out")
boot "$accel" "${ORVO_VM_BOUND:-150}" "" \
  -chardev "parallel,id=port,path=$work/port" -parallel chardev:port \
  -serial "pipe:$work/control" -serial "pipe:$work/usbline" -monitor "pipe:$work/monitor" \
  -device qemu-xhci,id=xhci \
  < /dev/null > "$work/qemu.log" 2>&1 || status=$?
touch "$work/console.log"
echo "vm: the guest ran for $(($(date +%s) - started)) s (QEMU's status $status)"
tr -d '\r' < "$work/console.log" > "$work/console.txt"
grep '^ORVOVM dmesg ' "$work/console.txt" | sed 's/^ORVOVM dmesg /guest: /' || true
grep '^ORVOVM error ' "$work/console.txt" || true
if ! grep -q '^ORVOVM finished' "$work/console.txt"; then
  echo "vm: the guest did not finish its cases; its console ($work/console.log) ends:"
  tail -30 "$work/console.txt"
  echo "vm: QEMU said:"
  tail -10 "$work/qemu.log"
  exit 1
fi

# Each case against what it must show.
failures=0
trim() { local text=$*; echo "${text#"${text%%[![:space:]]*}"}" | sed 's/[[:space:]]*$//'; }
while IFS='|' read -r name drivers user device command want output report saved; do
  name=$(trim "$name")
  case "$name" in '' | \#*) continue ;; esac
  want=$(trim "$want") output=$(trim "$output") report=$(trim "$report") saved=$(trim "$saved")
  got=$(sed -n "s/^ORVOVM status $name //p" "$work/console.txt")
  printed=$(sed -n "s/^ORVOVM out $name //p" "$work/console.txt")
  # A message wider than 80 columns comes as rows, the later ones indented:
  # joined back into its line, as the tests' joinedRows does.
  joined=$(awk 'NR > 1 && /^  / && last != "" { sub(/^ +/, ""); last = last (last ~ /\/$/ ? "" : " ") $0; next }
    NR > 1 { print last } { last = $0 } END { if (NR > 0) print last }' <<< "$printed")
  wrong=()
  [ "$got" = "$want" ] || wrong+=("exit status ${got:-none}, not $want")
  grep -qF -- "$output" <<< "$joined" || wrong+=("the output lacks: $output")
  reportFile=$work/out/$name.report
  if [ ! -f "$reportFile" ]; then
    wrong+=("the device wrote no report")
  elif ! grep -qF -- "$report" "$reportFile"; then
    wrong+=("the device's report lacks: $report")
  fi
  if [ "$saved" != - ]; then
    # The stand-in behind a USB adapter saves bytes; orvosim's device, transfers.
    grep -qE '^stand-in:|transfer complete' "$reportFile" 2>/dev/null ||
      wrong+=("the device saw no complete transfer")
    cmp -s "$inputs/$saved" "$work/out/$name.saved" || wrong+=("the device did not receive $saved byte for byte")
  fi
  if [ ${#wrong[@]} -eq 0 ]; then
    echo "vm: ok    $name"
  else
    failures=$((failures + 1))
    echo "vm: FAIL  $name: $(trim "$command") as $(trim "$user") with $(trim "$drivers")"
    printf '        %s\n' "${wrong[@]}"
    sed 's/^/        | /' <<< "$printed"
    [ -f "$reportFile" ] && sed 's/^/        device: /' "$reportFile"
  fi
done < "$work/cases"
[ $failures -eq 0 ] || { echo "vm: $failures cases failed"; exit 1; }
echo "vm: every case held"
