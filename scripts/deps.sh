#!/usr/bin/env bash
# Installs every Debian package that building and testing yot needs, only
# where missing, without asking anything. Safe to run repeatedly.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git ccache
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang-format clang-19
  libcurl4-openssl-dev libcpp-httplib-dev curl libboost-dev
  nginx wrk openssl
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev
  binutils zip unzip zstd xz-utils bzip2 python3 dpkg-dev bc time strace zsh
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q </dev/null
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
