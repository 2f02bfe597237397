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
# The line to the device's keeper stays open throughout: a serial line that
# no one holds open drops what arrives on it.
exec 3<>/dev/ttyS1
stty -F /dev/ttyS1 raw -echo

# Asks the device's keeper on the host and waits for the answer given,
# stepping over any other line.  The serial line has been seen to drop the
# start of an answer, so a request that gets none in a few seconds is sent
# again; the keeper answers a repeated one as it did the first.
keeper() {
  for attempt in 1 2 3 4 5; do
    echo "$1" >&3
    while read -t 5 -r answer <&3; do
      [ "$answer" = "$2" ] && return
      [ -n "$answer" ] && say note "the device's keeper answered '$answer' to '$1'"
    done
  done
  say error "the device's keeper did not answer '$1'"
}

# The drivers a case needs: ppdev (parport_pc and ppdev), lp (the printer
# driver too), noppdev (parport_pc alone), none.
state=none
drivers() {
  [ "$1" = "$state" ] && return
  for module in lp ppdev parport_pc parport; do rmmod "$module" 2>/dev/null; done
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
  drivers $(echo $wanted)
  [ "$(echo $device)" = - ] && device=
  keeper "arm $name $device" "armed $name"
  if [ "$(echo $user)" = root ]; then
    (eval "timeout 60 $command") > /tmp/output 2>&1
  else
    su -s /bin/sh "$(echo $user)" -c "timeout 60 $command" > /tmp/output 2>&1
  fi
  status=$?
  keeper done "done $name"
  echo >> /tmp/output
  tr '\r' '\n' < /tmp/output | sed "s/^/ORVOVM out $name /"
  say status "$name" $status
done < /vm/cases
drivers ppdev
dmesg | grep -i -e parport -e ppdev -e '^lp' | sed 's/^/ORVOVM dmesg /'
say finished
poweroff -f
