#!/usr/bin/env bash
# The quality benchmark: builds it, installs the RNNoise peer, makes the
# held-out sets once (from the decoded training cache, decoding it first if
# absent) and prints the tables.
#   bash bench/quality/run.sh [--jobs N] [--native-only] [--tables LIST]
# NRV_BUILD_DIR picks the build directory (default build); delete a set's
# directory under BUILD/quality-data to make it again.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${NRV_BUILD_DIR:-build}
data=$build/quality-data
cache=${NRV_DATA_DIR:-$HOME/.cache/norvane-training}

bash scripts/setup.sh >&2
cmake -S . -B "$build" -G Ninja >&2
cmake --build "$build" --target nrv_quality_bench -j 2 >&2
rnnoise=$(bash bench/quality/install-rnnoise.sh "$build/rnnoise")

if [[ ! -f $cache/48000/valid_noise_index.npy ]]; then
  (cd training && /usr/bin/python3 -m nrvtrain.prepare) >&2
fi
missing=()
for set in mixtures noise-alone voices onset; do
  dir=$data/$set
  [[ $set == mixtures ]] && dir=$data
  [[ -f $dir/16000/index.tsv && -f $dir/48000/index.tsv ]] || missing+=("$set")
done
if ((${#missing[@]})); then
  /usr/bin/python3 bench/quality/make_mixtures.py "$data" --sets "$(IFS=,; echo "${missing[*]}")" >&2
fi
"$build/bench/quality/nrv_quality_bench" --data "$data" --rnnoise "$rnnoise" "$@"
