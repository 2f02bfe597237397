#!/usr/bin/env bash
# The demo: sends a sample system image to orvosim over the virtual link.
set -euo pipefail
bin=$1
work=$2
mkdir -p "$work"
cd "$work"
rm -f wire

# A sample raw system image of 100000 bytes, made here.
head -c 100000 /dev/urandom > sample.orx

# orvosim prints one line once the wire is in place; the rest is its report.
exec 3< <("$bin/orvosim" --save received.orx wire)
read -r listening <&3
echo "$listening"

echo "\$ ORVO_LINK=wire kadrix sample.orx"
status=0
ORVO_LINK=wire "$bin/kadrix" sample.orx || status=$?
cat <&3
if [ "$status" -eq 0 ] && cmp -s sample.orx received.orx; then
  echo "demo: the device received the image byte for byte (in $work/received.orx)"
else
  echo "demo: the transfer failed (kadrix exit status $status)" >&2
  exit 1
fi
