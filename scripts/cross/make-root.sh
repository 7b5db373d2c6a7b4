#!/usr/bin/env bash
# Makes the Debian bookworm root that the armhf build runs in (amd64 tools,
# armhf libraries through multiarch, qemu-user), from the package mirror the
# machine's apt uses, and prints its path. The root is kept under
# ${XDG_CACHE_HOME:-~/.cache}/social-distance-monitor/, named by a digest of
# the package list and this script, so later runs reuse it and a changed list
# makes a new one. Needs root (or sudo) and mmdebstrap; changes nothing on the
# host outside the cache folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

packages=()
while read -r line; do
  line="${line%%#*}"
  line="${line//[[:space:]]/}"
  [ -n "$line" ] && packages+=("$line")
done <"$here/packages.txt"

key="$(cat "$here/packages.txt" "$here/make-root.sh" | sha256sum | cut -c1-16)"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/social-distance-monitor"
root="$cache/armhf-root-$key"
if [ -f "$root/.complete" ]; then
  echo "$root"
  exit 0
fi

# The first Debian archive and security archive in apt's sources (one-line
# and deb822 formats); deb.debian.org when there is none.
mirror=""
security=""
for uri in $( (grep -hs -E '^[[:space:]]*(URIs:|deb )' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
  /etc/apt/sources.list.d/*.sources || true) |
  sed -E 's/^[[:space:]]*URIs:[[:space:]]*//; s/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//; s/[[:space:]].*$//'); do
  case "$uri" in
    *debian-security*) [ -n "$security" ] || security="${uri%/}" ;;
    */debian) [ -n "$mirror" ] || mirror="${uri%/}" ;;
  esac
done
mirror="${mirror:-http://deb.debian.org/debian}"
security="${security:-http://deb.debian.org/debian-security}"

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
mkdir -p "$cache"
# One run at a time makes or removes roots (runs of other clones included).
exec 9>>"$cache/.armhf-root.lock"
flock 9
if [ -f "$root/.complete" ]; then
  echo "$root"
  exit 0
fi
# Roots made for another package list are removed unless a build is using
# them (run.sh holds a shared lock on <root>.lock meanwhile), and so are
# half-made ones (<root>.part: an interrupted run; made only under the lock
# above). A folder that is neither may be one that a run of an older version
# of this script is still making: left alone.
for old in "$cache"/armhf-root-*; do
  case "$old" in
    *.lock) continue ;;
    *.part) ;;
    *) [ -f "$old/.complete" ] || continue ;;
  esac
  (
    flock -n -x 8 || exit 0
    "${sudo[@]}" rm -rf --one-file-system "$old"
    rm -f "$old.lock"
  ) 8>>"$old.lock"
done
echo "Making the armhf build root in $root (from $mirror)" >&2
include="$(IFS=,; echo "${packages[*]}")"
"${sudo[@]}" mmdebstrap --mode=root --variant=apt --architectures=amd64,armhf \
  --aptopt='APT::Install-Recommends "false"' \
  --aptopt='Acquire::Retries "3"' \
  --include="$include" \
  --customize-hook='chroot "$1" sh -ec "cd /tmp; apt-get download -q libsoup-3.0-dev:armhf libsysprof-4-dev:armhf; for d in ./*.deb; do dpkg-deb -x \$d /; done; rm -f ./*.deb"' \
  --customize-hook='touch "$1/.complete"' \
  bookworm "$root.part" \
  "deb $mirror bookworm main" \
  "deb $mirror bookworm-updates main" \
  "deb $security bookworm-security main" \
  "deb $mirror bookworm-backports main" >&2
"${sudo[@]}" mv "$root.part" "$root"
echo "$root"
