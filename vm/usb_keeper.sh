#!/usr/bin/env bash
# usb_keeper.sh WORK BUILD: the host's end of the guest's USB cases, run
# beside QEMU by run.sh.  The guest asks over its third serial line
# (WORK/usbline, a QEMU pipe chardev); the keeper answers there and drives
# QEMU through its monitor (WORK/monitor, a pipe too).
#
#   plug NAME BACKEND   starts what stands behind the adapter, adds a chardev
#                       on its pseudo-terminal and plugs a USB serial adapter
#                       on it (device_add); answered "plugged NAME"
#   pull                unplugs the adapter at once (device_del), as a user
#                       pulling the cable mid-transfer; not answered
#   unplug NAME         unplugs the adapter if it is still in, removes its
#                       chardev and ends the backend, which writes its report
#                       as WORK/out/NAME.report; answered "unplugged NAME"
#
# BACKEND: echo (the stand-in sends every byte back), silent (it answers
# nothing), or bridge [ORVOSIM-OPTION...]: the bridge's firmware in simavr
# (bridge_harness, held to real time), with a fresh orvosim on its pins,
# started with those options.  The report of a bridge case is orvosim's,
# then the lines as the harness sees them once the adapter is gone.  Each
# backend is on a pseudo-terminal: QEMU sets the rate the guest asks for on
# it, as a board's UART would see it.  A socket chardev would carry the
# bytes but no rate at all.
set -uo pipefail
work=$1
build=$2
exec 5<> "$work/usbline.out" 6<> "$work/usbline.in" 7<> "$work/monitor.in"
# The monitor's echo and answers, kept for a look after a failure.
cat "$work/monitor.out" > "$work/monitor.log" &
drain=$!
trap 'kill $drain 2>/dev/null' EXIT

monitor() { echo "$*" >&7; }
answer() { echo "$*" >&6; }

# Starts the backend of case $1 of kind $2 (options after it), its
# terminal's path in $pty, or says why not in the case's report.
startBackend() {
  local name=$1 kind=$2 word=''
  shift 2
  pty=''
  if [ "$kind" = bridge ]; then
    exec 8< <(exec "$build/bin/bridge_harness" --real-time "$build/bridge/orvobridge.elf" \
      "$work/wire.$name" 2> "$work/out/$name.harness.log")
    backend=$!
    read -r -t 30 -u 8 word pty || true
    "$build/bin/orvosim" --first-wait 30 --save "$work/out/$name.saved" "$@" "$work/wire.$name" \
      > "$work/out/$name.device" 2>&1 &
    device=$!
  else
    exec 8< <(exec "$build/bin/vm_serial_standin" "$kind" "$work/out/$name.saved" \
      "$work/out/$name.report" 2> "$work/out/$name.standin.log")
    backend=$!
    read -r -t 10 -u 8 word pty || true
  fi
  [ "$word" = pty ] && [ -n "$pty" ] && return
  echo "cannot start the $kind backend for $name" > "$work/out/$name.report"
  false
}

# Ends the backend of case $1; a bridge's report is orvosim's, then the lines
# as the harness sees them.
endBackend() {
  local name=$1 lines=''
  [ -n "$backend" ] || return
  if [ -n "$device" ]; then
    kill -USR1 "$backend" 2>/dev/null && read -r -t 30 -u 8 lines
    kill -TERM "$device" 2>/dev/null
    wait "$device" 2>/dev/null
    { cat "$work/out/$name.device"; echo "harness: ${lines:-no answer}"; } > "$work/out/$name.report"
    device=''
  fi
  kill -TERM "$backend" 2>/dev/null
  wait "$backend" 2>/dev/null
  backend=''
  exec 8<&-
}

# A request sent again (its answer lost on the line) is answered again, and
# done once.
count=0 backend='' device='' plugged='' current='' unplugged=''
while read -r -u 5 command name kind options; do
  command=${command%$'\r'} name=${name%$'\r'} kind=${kind%$'\r'} options=${options%$'\r'}
  case "$command" in
    plug)
      [ "$name" = "$current" ] && { answer "plugged $name"; continue; }
      current=$name
      count=$((count + 1))
      # shellcheck disable=SC2086
      if ! startBackend "$name" "$kind" $options; then
        # The case fails as its node does not come; its report says why.
        endBackend "$name"
        answer "plugged $name"
        continue
      fi
      monitor "chardev-add serial,id=line$count,path=$pty"
      monitor "device_add usb-serial,id=adapter$count,chardev=line$count,bus=xhci.0,serial=ORVO1"
      plugged=adapter$count
      answer "plugged $name"
      ;;
    pull)
      [ -n "$plugged" ] && monitor "device_del $plugged"
      plugged=
      ;;
    unplug)
      [ "$name" = "$unplugged" ] && { answer "unplugged $name"; continue; }
      unplugged=$name
      [ -n "$plugged" ] && monitor "device_del $plugged"
      plugged=
      monitor "chardev-remove line$count"
      endBackend "$name"
      answer "unplugged $name"
      ;;
  esac
done
