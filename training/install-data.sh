#!/usr/bin/env bash
# Installs the Debian packages that the training and validation audio come
# from, and the training-only libraries: OpenBLAS (the reference BLAS is
# several times slower) and jemalloc (see scripts/train.sh). Safe to run again.
set -euo pipefail
exec bash "$(dirname "$0")/../scripts/setup.sh" \
  libopenblas0-openmp libjemalloc2 \
  tuxpaint-stamps-default klettres-data hedgewars-data fillets-ng-data fillets-ng-data-nl festvox-ru \
  wesnoth-1.16-music supertuxkart-data colobot-common-sounds freedroidrpg-data hydrogen-drumkits \
  sonic-pi-samples
