#!/bin/busybox sh
# Process 1 of the test machine, from its initramfs. Loads the 9p modules, mounts the host's root
# file system read-only, puts a writable tmpfs on its /run with the programs under test, and runs
# the checks there as root. Whatever happens, it powers the machine off, so QEMU exits.

bb=/bin/busybox
uptime() { $bb cut -d' ' -f1 /proc/uptime; }
stop() {
  echo "kx-vm: $*"
  $bb sync
  $bb poweroff -f
}

$bb mount -t proc proc /proc
$bb mount -t devtmpfs dev /dev
echo "kx-vm: guest started, $(uptime) s after boot"

for module in $($bb cat /modules/order); do
  $bb insmod "/modules/$module" || stop "cannot load the kernel module $module"
done
$bb mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /host ||
  stop "cannot mount the host's root file system over 9p"
$bb mount -t proc proc /host/proc &&
  $bb mount -t sysfs sys /host/sys &&
  $bb mount -t devtmpfs dev /host/dev &&
  $bb mount -t tmpfs -o mode=0755 run /host/run &&
  $bb ln -s /proc/self/fd /host/dev/fd ||
  stop "cannot mount /proc, /sys, /dev and /run in the host's root"
# From the initramfs, so that the build tree needs to be nowhere in particular.
$bb cp -a /kx /host/run/kx-bin || stop "cannot copy the programs under test"

$bb chroot /host /bin/bash /run/kx-bin/checks.sh
stop "checks ended with status $? after $(uptime) s"
