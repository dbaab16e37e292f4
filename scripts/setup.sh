#!/usr/bin/env bash
# Installs everything the project builds, tests and benchmarks with, from
# Debian packages, and any further packages named on the command line. Safe
# to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libeigen3-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsndfile1-dev
  python3 python3-numpy python3-torch
  python3-scipy python3-soundfile python3-matplotlib
  tuxpaint-stamps-default supertuxkart-data
  clang libclang-rt-14-dev
  libwebrtc-audio-processing-dev libspeexdsp-dev
  klettres-data sonic-pi-samples
  espeak-ng nodejs
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
