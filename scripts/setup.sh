#!/usr/bin/env bash
# Installs the packages the build, the tests and the oracles need (Debian; run as root).
set -euo pipefail
packages=(cmake ninja-build g++ googletest libgtest-dev libgmock-dev libbenchmark-dev pkg-config libefivar-dev clang lld libclang-rt-14-dev python3-pefile ffmpeg vpx-tools libavcodec-dev x265 uefitool-cli
          libefiboot-dev efibootmgr gdisk fdisk mtools dosfstools dmidecode zlib1g-dev binutils swtpm swtpm-tools tpm2-tools libunicorn-dev mjpegtools libcapstone-dev iucode-tool acpica-tools efitools openssl)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages ${missing[*]}; run this script as root" >&2
    exit 1
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
