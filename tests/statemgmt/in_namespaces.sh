#!/bin/sh
# Runs a test program in a mount and a network namespace of its own, with
# the loopback link up, so that the mounts and links it makes never reach
# the machine. Root only; anything else is skipped (exit 77) with the reason.
if [ "$(id -u)" != 0 ]; then
  echo "skipped: $1 needs root for mount and network namespaces of its own" >&2
  exit 77
fi
if ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1; then
  echo "skipped: $1 needs unshare and ip on PATH" >&2
  exit 77
fi
if ! unshare -m -n --propagation private -- /bin/sh -c 'mount -t sysfs sysfs /sys' 2>/dev/null; then
  echo "skipped: $1 needs mount and network namespaces, which this machine refuses" >&2
  exit 77
fi
# /sys is mounted again so that /sys/class/net shows the new namespace's links.
exec unshare -m -n --propagation private -- /bin/sh -c \
  'mount -t sysfs sysfs /sys && ip link set lo up && exec "$@"' sh "$@"
