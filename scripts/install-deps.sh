#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the host
# camera need, when any of them is missing. Safe to run again: it does nothing
# once everything is there. Uses sudo only when not run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format
  libglib2.0-dev libyuv-dev libsoup-3.0-dev libjson-glib-dev libeigen3-dev libsqlite3-dev
  glib-networking openssl
  # The host camera's web server names a file's type from this database; the
  # browser runs the page's modules only when served as JavaScript.
  shared-mime-info
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libopencv-videoio-dev libopencv-dnn-dev opencv-doc
  python3-onnx python3-numpy
  libxnnpack-dev libpthreadpool-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  wrk curl
  nodejs npm chromium
  mmdebstrap
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node and npm may come from outside Debian on a developer machine; accept those.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 || filtered+=("$p") ;;
    npm) command -v npm >/dev/null 2>&1 || filtered+=("$p") ;;
    *) filtered+=("$p") ;;
  esac
done
missing=("${filtered[@]}")

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
