#!/usr/bin/env bash
# fetch.sh CACHE: fetches what the kernel tests need into CACHE without
# changing the machine: Debian's kernel image with its parport and USB serial
# modules,
# busybox-static, and QEMU with the libraries this machine lacks when QEMU
# is not installed.  Each package is downloaded (apt-get download) and
# unpacked (dpkg-deb -x) under CACHE, never installed.  A second run finds
# everything in place and fetches nothing.
#
# Writes CACHE/vm.env for run.sh.  Exits 77 with the reason on stderr when
# something cannot be had (no apt, no network, no such package).
set -euo pipefail
cache=$1
mkdir -p "$cache"
cd "$cache"
cannot() {
  echo "fetch: $*" >&2
  exit 77
}
[ -s vm.env ] && exit 0
command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
  cannot "apt-get and dpkg-deb are needed to fetch the guest's kernel (a Debian machine)"
[ "$(dpkg --print-architecture)" = amd64 ] || cannot "the guest is an amd64 machine; this one is $(dpkg --print-architecture)"

# Downloads the packages named into the current directory.  As root, apt
# hands the download to its own user, who may not write here.
download() {
  apt-get download "$@" >download.log 2>&1 || {
    tail -3 download.log >&2
    cannot "cannot download $*: run apt-get update, or check the network"
  }
}

kernelPackage=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/{print $2; exit}')
[ -n "$kernelPackage" ] || cannot "apt knows no linux-image-amd64: run apt-get update"
mkdir -p debs && cd debs
download "$kernelPackage" busybox-static
cd ..
rm -rf kernel busybox
for deb in debs/linux-image-*.deb; do dpkg-deb -x "$deb" kernel; done
for deb in debs/busybox-static_*.deb; do dpkg-deb -x "$deb" busybox; done
vmlinuz=$(ls "$PWD"/kernel/boot/vmlinuz-* | head -1)
release=${vmlinuz##*/vmlinuz-}
for module in drivers/parport/parport.ko drivers/parport/parport_pc.ko drivers/char/ppdev.ko drivers/char/lp.ko \
  drivers/usb/common/usb-common.ko drivers/usb/core/usbcore.ko drivers/usb/host/xhci-hcd.ko \
  drivers/usb/host/xhci-pci.ko drivers/usb/serial/usbserial.ko drivers/usb/serial/ftdi_sio.ko; do
  [ -f "kernel/lib/modules/$release/kernel/$module" ] || cannot "the kernel $release has no $module"
done

qemu=$(command -v qemu-system-x86_64 || true)
qemuEnv=""
if [ -z "$qemu" ]; then
  # QEMU and what it needs that this machine lacks; qemu-system-common
  # holds the TCG accelerator, the data packages the firmware.
  wanted=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
             --no-replaces --no-enhances qemu-system-x86 qemu-system-common 2>/dev/null |
           grep -v '^[ <]' | sort -u |
           while read -r package; do dpkg -s "$package" >/dev/null 2>&1 || echo "$package"; done)
  [ -n "$wanted" ] || cannot "apt knows no qemu-system-x86: run apt-get update"
  mkdir -p qemu-debs && cd qemu-debs
  # shellcheck disable=SC2086
  download $wanted
  cd ..
  rm -rf qemu
  for deb in qemu-debs/*.deb; do dpkg-deb -x "$deb" qemu; done
  root=$PWD/qemu
  qemu=$root/usr/bin/qemu-system-x86_64
  [ -x "$qemu" ] || cannot "the QEMU package holds no qemu-system-x86_64"
  qemuEnv="QEMU_MODULE_DIR=$root/usr/lib/x86_64-linux-gnu/qemu
QEMU_LIBRARY_PATH=$root/usr/lib/x86_64-linux-gnu:$root/lib/x86_64-linux-gnu
QEMU_FIRMWARE=$root/usr/share/seabios:$root/usr/share/qemu"
fi

cat > vm.env.new <<EOF
QEMU=$qemu
$qemuEnv
VMLINUZ=$vmlinuz
MODULES=$PWD/kernel/lib/modules/$release
BUSYBOX=$PWD/busybox/bin/busybox
EOF
mv vm.env.new vm.env
