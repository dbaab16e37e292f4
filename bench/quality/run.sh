#!/usr/bin/env bash
# The quality benchmark: builds it, makes the held-out mixtures once (from the
# decoded training cache, decoding it first if absent) and prints the table.
#   bash bench/quality/run.sh [--jobs N] [--native-only]
# NRV_BUILD_DIR picks the build directory (default build); delete
# BUILD/quality-data to make the mixtures again.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${NRV_BUILD_DIR:-build}
data=$build/quality-data
cache=${NRV_DATA_DIR:-$HOME/.cache/norvane-training}

cmake -S . -B "$build" -G Ninja >&2
cmake --build "$build" --target nrv_quality_bench -j 2 >&2

if [[ ! -f $cache/48000/valid_noise_index.npy ]]; then
  (cd training && /usr/bin/python3 -m nrvtrain.prepare) >&2
fi
if [[ ! -f $data/16000/index.tsv || ! -f $data/48000/index.tsv ]]; then
  /usr/bin/python3 bench/quality/make_mixtures.py "$data" >&2
fi
"$build/bench/quality/nrv_quality_bench" --data "$data" "$@"
