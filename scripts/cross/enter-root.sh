#!/usr/bin/env bash
# Runs a command inside the armhf build root, in namespaces of its own (made
# by run.sh with unshare): the root gets /proc, /sys (XNNPACK's processor
# detection reads the processor lists there), /dev, a fresh /tmp, the source
# tree at its own path, the network cache and the pedestrian video. ARM
# programs started by the tests run through qemu-arm by binfmt_misc, in this
# user namespace's own binfmt_misc instance (Linux 6.7 and later), so the
# host's registrations stay as they are. Where the kernel has no such
# instance, SDM_TEST_EMULATOR tells the tests to start them through qemu-arm.
# LeakSanitizer cannot run under qemu-user: leak checks are off for every
# program (ctest's listing of an AddressSanitizer test included).
#
# Usage: enter-root.sh ROOT SRC CACHE COMMAND...
set -euo pipefail
root="$1" src="$2" cache="$3"
shift 3

mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mkdir -p "$root/sys"
mount --rbind /sys "$root/sys"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mkdir -p "$root$src" "$root/sdm-cache/social-distance-monitor"
mount --bind "$src" "$root$src"
mount --bind "$cache" "$root/sdm-cache/social-distance-monitor"
video=/usr/share/doc/opencv-doc/examples/data
if [ -d "$video" ]; then
  mkdir -p "$root$video"
  mount --bind -o ro "$video" "$root$video"
fi

emulator=""
# SDM_CROSS_BINFMT=0 tries the way older kernels take.
if [ "${SDM_CROSS_BINFMT:-1}" != 0 ] &&
  mount -t binfmt_misc binfmt_misc "$root/proc/sys/fs/binfmt_misc" 2>/dev/null; then
  # F: the kernel opens the emulator now, so it is found from inside the root.
  printf '%s' ':sdm-qemu-arm:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$root"'/usr/bin/qemu-arm:F' \
    >"$root/proc/sys/fs/binfmt_misc/register"
else
  echo "cross: no binfmt_misc of our own (Linux $(uname -r)): the end-to-end test starts the" \
    "application through qemu-arm; the Python script tests that start it fail" >&2
  emulator=/usr/bin/qemu-arm
fi

exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  TERM="${TERM:-dumb}" XDG_CACHE_HOME=/sdm-cache SDM_TEST_EMULATOR="$emulator" \
  ASAN_OPTIONS=detect_leaks=0 \
  /bin/bash -c 'cd "$0" && exec "$@"' "$src" "$@"
