#!/usr/bin/env bash
# Installs the Debian packages that the training and validation audio come
# from, and the training-only libraries. Safe to run again.
set -euo pipefail
packages=(
  libopenblas0-openmp libjemalloc2 python3-scipy python3-soundfile
  tuxpaint-stamps-default klettres-data hedgewars-data fillets-ng-data fillets-ng-data-nl festvox-ru
  wesnoth-1.16-music supertuxkart-data colobot-common-sounds freedroidrpg-data hydrogen-drumkits
  sonic-pi-samples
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
