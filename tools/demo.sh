#!/usr/bin/env bash
# The demo: converts a sample upgrade container with movret and sends the
# image to orvosim over the virtual link with kadrix; then sends a sample
# application container with peloran and shows its protocol trace.
set -euo pipefail
bin=$1
work=$2
mkdir -p "$work"
cd "$work"
rm -f wire

# A sample upgrade container, made here: a "License" section, then the
# system image of 100000 bytes.
echo "Sample terms: keep this device alive." > license.txt
head -c 100000 /dev/urandom > system.bin
"$bin/make_container" sample.xxu License=license.txt UPGRADE=system.bin

echo "\$ movret sample.xxu sample.orx"
"$bin/movret" sample.xxu sample.orx
cmp -s system.bin sample.orx || { echo "demo: movret did not give the system image" >&2; exit 1; }

# Sends with the given sender to a fresh orvosim, which saves what it gets
# to the file named first.  orvosim prints one line once the wire is in
# place; the rest is its report.
transfer() {
  local saved=$1
  shift
  exec 3< <("$bin/orvosim" --save "$saved" wire)
  read -r listening <&3
  echo "$listening"
  echo "\$ ORVO_LINK=wire $*"
  local status=0
  ORVO_LINK=wire "$bin/$1" "${@:2}" || status=$?
  echo
  cat <&3
  exec 3<&-
  if [ "$status" -ne 0 ]; then
    echo "demo: the transfer failed ($1 exit status $status)" >&2
    exit 1
  fi
}

transfer received.orx kadrix sample.orx
cmp -s sample.orx received.orx || { echo "demo: the image arrived changed" >&2; exit 1; }
echo "demo: the device received the image byte for byte (in $work/received.orx)"
echo

# A sample application container, made here: the application DEMO.
head -c 70000 /dev/urandom > app.bin
"$bin/make_container" sample.app DEMO=app.bin
transfer received.app peloran sample.app
cmp -s app.bin received.app || { echo "demo: the application arrived changed" >&2; exit 1; }
echo "demo: the device received the application byte for byte (in $work/received.app)"
