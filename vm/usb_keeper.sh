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
# BACKEND: echo (the stand-in sends every byte back) or silent (it answers
# nothing).  Each is on a pseudo-terminal: QEMU sets the rate the guest asks
# for on it, as a board's UART would see it.  A socket chardev would carry
# the bytes but no rate at all.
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

count=0 backend='' plugged=''
while read -r -u 5 command name kind; do
  command=${command%$'\r'} name=${name%$'\r'} kind=${kind%$'\r'}
  case "$command" in
    plug)
      count=$((count + 1))
      exec 8< <(exec "$build/bin/vm_serial_standin" "$kind" "$work/out/$name.saved" \
        "$work/out/$name.report" 2> "$work/out/$name.standin.log")
      backend=$!
      pty=
      read -r -t 10 -u 8 word pty || true
      if [ "$word" != pty ] || [ -z "$pty" ]; then
        echo "cannot start the stand-in $kind for $name" > "$work/out/$name.report"
        answer "no backend $name"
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
      [ -n "$plugged" ] && monitor "device_del $plugged"
      plugged=
      monitor "chardev-remove line$count"
      if [ -n "$backend" ]; then
        kill -TERM "$backend" 2>/dev/null
        wait "$backend" 2>/dev/null
        backend=
      fi
      exec 8<&-
      answer "unplugged $name"
      ;;
  esac
done
