#!/usr/bin/env bash
# Runs checks.sh inside a QEMU virtual machine with a stock Debian kernel, which has Yama, so that
# the helper meets every ptrace_scope, a file capability and a set-user-ID install as users
# meet them:
#
#   run_vm.sh HELPER KXC PROBE MEMORY_TARGET
#
# The machine boots from a small busybox initramfs holding the 9p modules and the programs under
# test; it mounts this machine's root file system read-only over virtio-9p and runs the checks
# there, in a tmpfs of its own. Exits 0 when every check in the guest passed, 1 when one failed
# or the guest did not finish, and 77 (skipped) with the reason when the machine cannot be run
# here; with KX_VM_REQUIRED=1 set, as CI sets it, a skip is a failure. KX_VM_KERNEL picks the
# kernel (/boot/vmlinuz-VERSION); by default the newest one whose modules include 9p.
set -euo pipefail

SKIPPED=77
# The guest's checks take under a minute; a machine that has not powered off by then is stuck.
TIME_LIMIT=600

skip() {
  echo "kx-vm: SKIPPED: $*"
  if [ "${KX_VM_REQUIRED:-0}" = 1 ]; then
    echo "kx-vm: KX_VM_REQUIRED=1, so the skip fails the test"
    exit 1
  fi
  exit "$SKIPPED"
}

if [ $# -ne 4 ]; then
  echo "usage: run_vm.sh HELPER KXC PROBE MEMORY_TARGET" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
programs=("$@")

[ "$(uname -m)" = x86_64 ] || skip "the machine is $(uname -m), the test machine x86_64"
qemu=$(command -v qemu-system-x86_64) ||
  skip "no qemu-system-x86_64 (Debian package qemu-system-x86)"
busybox=$(command -v busybox) || skip "no busybox (Debian package busybox-static)"
ldd "$busybox" > /dev/null 2>&1 && skip "$busybox is linked dynamically (install busybox-static)"
modprobe=$(PATH="$PATH:/sbin:/usr/sbin" command -v modprobe) || skip "no modprobe (package kmod)"
# The guest runs these from the host's root file system.
for tool in bash setpriv prlimit setcap mount chown; do
  PATH="$PATH:/sbin:/usr/sbin" command -v "$tool" > /dev/null ||
    skip "no $tool here, which the guest runs (packages util-linux, libcap2-bin)"
done

find_kernel() {
  if [ -n "${KX_VM_KERNEL:-}" ]; then
    echo "$KX_VM_KERNEL"
    return
  fi
  local kernel
  for kernel in $(ls /boot/vmlinuz-* 2> /dev/null | sort -rV); do
    if [ -e "/lib/modules/${kernel#/boot/vmlinuz-}/kernel/fs/9p/9p.ko" ]; then
      echo "$kernel"
      return
    fi
  done
}
kernel=$(find_kernel)
[ -n "$kernel" ] || skip "no /boot/vmlinuz-* with the 9p modules beside it (package linux-image-amd64)"
[ -r "$kernel" ] || skip "cannot read $kernel"
version=${kernel#/boot/vmlinuz-}
if [ -r "/boot/config-$version" ] && ! grep -q '^CONFIG_SECURITY_YAMA=y' "/boot/config-$version"
then
  skip "$kernel is built without Yama"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root="$scratch/initramfs"
mkdir -p "$root"/{bin,dev,proc,sys,host,modules,kx}
cp "$busybox" "$root/bin/busybox"
install -m 0755 "$here/init.sh" "$root/init"
for module in virtio_pci 9pnet_virtio 9p; do
  "$modprobe" --set-version="$version" --show-depends "$module" >> "$scratch/depends" ||
    skip "modprobe does not know $module for kernel $version"
done
awk '$1 == "insmod" && !seen[$2]++ { print $2 }' "$scratch/depends" > "$scratch/modules"
while read -r module; do
  cp "$module" "$root/modules/"
  basename "$module" >> "$root/modules/order"
done < "$scratch/modules"
cp "${programs[@]}" "$here/checks.sh" "$root/kx/"
(cd "$root" && find . | "$busybox" cpio -o -H newc 2> /dev/null) > "$scratch/initramfs.cpio"

# The stock kernel under TCG: a paravirtual /dev/kvm, where there is one, may not boot it.
# SMAP stays off, as Wine needs it off under TCG.
echo "kx-vm: booting $kernel under QEMU (TCG)"
started=$(date +%s)
status=0
timeout --kill-after=10 "$TIME_LIMIT" "$qemu" \
  -nodefaults -no-user-config -display none -no-reboot \
  -accel tcg,thread=multi -cpu max,-smap -smp 2 -m 1024 \
  -kernel "$kernel" -initrd "$scratch/initramfs.cpio" \
  -append "console=ttyS0 quiet panic=-1" \
  -serial stdio \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  < /dev/null 2>&1 | tr -d '\r' | tee "$scratch/console.log" || status=$?
elapsed=$(($(date +%s) - started))

# QEMU exits with 0 when the guest powers off or panics, and with 1 when it cannot run at all.
if [ "$status" -ne 0 ] && [ "$status" -ne 124 ] &&
    ! grep -q '^kx-vm: guest started' "$scratch/console.log"; then
  skip "QEMU could not run here (status $status); its output is above"
fi
if grep -Eq '^kx-vm: all [0-9]+ checks passed$' "$scratch/console.log"; then
  echo "kx-vm: passed in $elapsed s"
  exit 0
fi
grep -q '^kx-vm: .* checks failed$' "$scratch/console.log" ||
  echo "kx-vm: the guest did not finish its checks (QEMU status $status)"
echo "kx-vm: FAILED after $elapsed s"
exit 1
