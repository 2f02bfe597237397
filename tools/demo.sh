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

byte() { printf "\\x$(printf %02x "$1")"; }

# One container section: a 78-byte header (the name at offset 16, the payload
# length at offset 74), then the payload from a file.
section() {
  local name=$1 payload=$2 size
  size=$(stat -c %s "$payload")
  head -c 16 /dev/zero
  byte "${#name}"
  printf '%s' "$name"
  head -c $((15 - ${#name} + 42)) /dev/zero
  byte $((size & 255)); byte $((size >> 8 & 255)); byte $((size >> 16 & 255)); byte $((size >> 24 & 255))
  cat "$payload"
}

# A sample upgrade container, made here: a "License" section, then the
# system image of 100000 bytes.
echo "Sample terms: keep this device alive." > license.txt
head -c 100000 /dev/urandom > system.bin
{ section License license.txt; section UPGRADE system.bin; } > sample.xxu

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
section DEMO app.bin > sample.app
transfer received.app peloran sample.app
cmp -s app.bin received.app || { echo "demo: the application arrived changed" >&2; exit 1; }
echo "demo: the device received the application byte for byte (in $work/received.app)"
