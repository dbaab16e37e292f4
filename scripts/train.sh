#!/usr/bin/env bash
# Trains one embedded model in the background-friendly way: installs the
# training packages, decodes the audio cache once, builds the model writer and
# runs (or resumes) training.
#
#   bash scripts/train.sh wendrel_l|tobrin_l|tobrin_s [--hours H] [--threads N] [--init CHECKPOINT]
#
# Checkpoints and the validation log live in ${NRV_DATA_DIR:-~/.cache/norvane-training}/runs/MODEL.
# Export the trained weights into the repository with
#   /usr/bin/python3 -m nrvtrain.export MODEL   (from training/)
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -ge 1 ]] || { sed -n '2,12p' "$0"; exit 2; }

bash training/install-data.sh

cache=${NRV_DATA_DIR:-$HOME/.cache/norvane-training}
if [[ ! -f $cache/48000/valid_noise_index.npy ]]; then
  (cd training && /usr/bin/python3 -m nrvtrain.prepare)
fi

cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target nrv-model-writer >/dev/null

# Fresh large tensors fault in page by page, which costs more than the
# arithmetic on this kind of machine; jemalloc keeps freed pages for reuse.
export LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2
export MALLOC_CONF="dirty_decay_ms:-1,muzzy_decay_ms:-1,retain:true"
cd training
exec /usr/bin/python3 -m nrvtrain.train "$@" --writer ../build/tools/nrv-model-writer
