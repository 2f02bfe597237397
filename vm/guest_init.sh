#!/bin/busybox sh
# The guest's /init: runs every case of /vm/cases against the kernel's own
# parport drivers and reports each on the console in lines the host parses:
#   ORVOVM out NAME TEXT      a line the case's program printed
#   ORVOVM status NAME N      its exit status
#   ORVOVM dmesg TEXT         the kernel's own lines about the port
# The device behind the port is armed for each case over the second serial
# line, so that it takes the lines only once the drivers are settled: their
# probe of the port wiggles the data lines.
/bin/busybox --install -s /bin
export PATH=/kit/bin:/vm/bin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

say() { echo "ORVOVM $*"; }

if grep -q orvovm=probe /proc/cmdline; then
  say probe ok
  poweroff -f
fi

modules=/lib/modules/$(uname -r)/kernel/drivers
# The lines to the device's keeper (ttyS1) and to the USB cases' keeper
# (ttyS2) stay open throughout: a serial line that no one holds open drops
# what arrives on it.
exec 3<>/dev/ttyS1 4<>/dev/ttyS2
stty -F /dev/ttyS1 raw -echo
stty -F /dev/ttyS2 raw -echo

# Asks a keeper on the host (on descriptor 3 or 4) and waits for the answer
# given, stepping over any other line.  The serial line has been seen to drop
# the start of an answer, so a request that gets none in a few seconds is
# sent again; a keeper answers a repeated request as it did the first.
ask() {
  for attempt in 1 2 3 4 5; do
    echo "$2" >&$1
    while read -t 5 -r answer <&$1; do
      [ "$answer" = "$3" ] && return
      [ -n "$answer" ] && say note "the keeper answered '$answer' to '$2'"
    done
  done
  say error "the keeper did not answer '$2'"
}
keeper() { ask 3 "$@"; }

# The USB cases wait on the lines "add NODE" and "remove NODE" that mdev's
# helper writes here as a ttyUSB node comes and goes.
mkfifo /tmp/usb-events
exec 5<>/tmp/usb-events
awaitNode() {
  while read -t 20 -r event <&5; do
    [ "$event" = "$1 ttyUSB0" ] && return
  done
  say error "/dev/ttyUSB0 did not $1 within 20 s"
}

# The drivers a case needs: ppdev (parport_pc and ppdev), lp (the printer
# driver too), noppdev (parport_pc alone), none, usb (the USB stack and the
# FTDI driver, with mdev to give each ttyUSB node as udev would).  The USB
# drivers stay once loaded; mdev runs only while the USB cases do, so that it
# never touches the parallel port's node.
state=none
usbModules="common/usb-common core/usbcore host/xhci-hcd host/xhci-pci serial/usbserial serial/ftdi_sio"
mdev=
drivers() {
  [ "$1" = "$state" ] && return
  for module in lp ppdev parport_pc parport; do rmmod "$module" 2>/dev/null; done
  [ -n "$mdev" ] && kill "$mdev" && mdev=
  if [ "$1" = usb ]; then
    for module in $usbModules; do
      grep -q "^$(basename $module | tr - _) " /proc/modules || insmod "$modules/usb/$module.ko"
    done
    mdev -df &
    mdev=$!
  fi
  case "$1" in
    ppdev|lp|noppdev)
      insmod "$modules/parport/parport.ko"
      insmod "$modules/parport/parport_pc.ko" ;;
  esac
  case "$1" in
    ppdev|lp) insmod "$modules/char/ppdev.ko" ;;
  esac
  [ "$1" = lp ] && insmod "$modules/char/lp.ko"
  # As udev would make it: the port's group may use it.
  [ -e /dev/parport0 ] && chgrp lp /dev/parport0 && chmod 660 /dev/parport0
  state=$1
}

cd /vm/inputs
dmesg | grep -i -e parport -e ppdev | sed 's/^/ORVOVM dmesg /'
while IFS='|' read -r name wanted user device command rest; do
  name=$(echo $name)
  case "$name" in ''|\#*) continue ;; esac
  wanted=$(echo $wanted)
  drivers $wanted
  [ "$(echo $device)" = - ] && device=
  if [ "$wanted" = usb ]; then
    ask 4 "plug $name $(echo $device)" "plugged $name"
    awaitNode add
  else
    keeper "arm $name $device" "armed $name"
  fi
  if [ "$(echo $user)" = root ]; then
    (eval "timeout 60 $command") > /tmp/output 2>&1
  else
    su -s /bin/sh "$(echo $user)" -c "timeout 60 $command" > /tmp/output 2>&1
  fi
  status=$?
  if [ "$wanted" = usb ]; then
    ask 4 "unplug $name" "unplugged $name"
    awaitNode remove
  else
    keeper done "done $name"
  fi
  echo >> /tmp/output
  tr '\r' '\n' < /tmp/output | sed "s/^/ORVOVM out $name /"
  say status "$name" $status
done < /vm/cases
drivers ppdev
dmesg | grep -i -e parport -e ppdev -e '^lp' -e ttyUSB -e ftdi_sio | sed 's/^/ORVOVM dmesg /'
say finished
poweroff -f
