#!/usr/bin/env bash
# Installs the Debian packages that the training and validation audio come
# from, and the training-only libraries: OpenBLAS (the reference BLAS is
# several times slower) and jemalloc (see scripts/train.sh). Safe to run again.
set -euo pipefail
bash "$(dirname "$0")/../scripts/setup.sh" \
  libopenblas0-openmp libjemalloc2 \
  tuxpaint-stamps-default klettres-data hedgewars-data fillets-ng-data fillets-ng-data-nl festvox-ru \
  wesnoth-1.16-music supertuxkart-data colobot-common-sounds freedroidrpg-data hydrogen-drumkits \
  sonic-pi-samples \
  ktuberling-data gcin-voice qabcs-data \
  0ad-data redeclipse-data bucklespring-data warzone2100-music \
  asterisk-core-sounds-en-g722 asterisk-core-sounds-es-g722 asterisk-core-sounds-fr-g722 \
  asterisk-core-sounds-it-g722 asterisk-core-sounds-ru-g722

# Kajongg's voices only: installing the package would pull in a desktop.
if [[ ! -d /opt/kajongg/usr/share/kajongg/voices ]]; then
  work=$(mktemp -d)
  (cd "$work" && apt-get download kajongg && mkdir -p /opt/kajongg && dpkg -x kajongg_*.deb /opt/kajongg)
  rm -rf "$work"
fi
