#!/usr/bin/env bash
# Fuzzes parse_model_file: builds the harness with clang (libFuzzer, ASan and
# UBSan), writes a seed corpus with the model writer, and runs for a bounded
# time. Exits non-zero on a finding (the reproducer is left in the artifacts
# directory) or when the build fails.
#   NRV_FUZZ_SECONDS  run time (default 60)
#   NRV_FUZZ_DIR      work directory (default build-fuzz/nrvmodel under the repository)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${NRV_FUZZ_DIR:-$root/build-fuzz/nrvmodel}
seconds=${NRV_FUZZ_SECONDS:-60}
cxx=${NRV_FUZZ_CXX:-clang++}
mkdir -p "$work/corpus" "$work/artifacts"

common=(-std=c++20 -O1 -g -ffp-contract=off -fno-omit-frame-pointer -I"$root")
writer_sources=("$root"/tools/model_writer/{byte_writer,erb,model_writer,presets,manifest}.cpp)
runtime_sources=("$root"/nrvmodel/deserialization/*.cpp "$root"/zubrik/assert.cpp
                 "$root"/zubrik/arena/allocation.cpp "$root"/zubrik/arena/arena.cpp
                 "$root"/zubrik/tensor/tensor.cpp "${writer_sources[@]}")

echo "building the seed writer"
"$cxx" "${common[@]}" -o "$work/nrv-model-writer" "$root"/tools/model_writer/main.cpp \
  "${writer_sources[@]}" "$root"/zubrik/assert.cpp -lz

echo "building the fuzzer"
"$cxx" "${common[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -o "$work/parse_model_file_fuzz" "$root"/nrvmodel/fuzz/parse_model_file_fuzz.cpp \
  "${runtime_sources[@]}" -lz

echo "writing the seed corpus"
tiny=(--preset tobrin_s --sample-rate 8000 --num-bins 9 --fft-size 16 --hop-size 8 --erb-bands 4
      --df-bins 4 --df-order 2 --df-lookahead 0 --conv-lookahead 0 --input-conv-kernel 1,3
      --conv-kernel 1,3 --conv-channels 4 --emb-hidden 8 --linear-groups 2 --enc-gru-layers 1
      --erb-gru-layers 1 --df-gru-layers 1)
"$work/nrv-model-writer" "${tiny[@]}" --weights random --seed 1 --output "$work/corpus/tiny-random.nrvm"
"$work/nrv-model-writer" "${tiny[@]}" --network 1 --conv-bias --speech-gate-blend 0.5 \
  --output "$work/corpus/tiny-bias.nrvm"
"$work/nrv-model-writer" --network none --default-enhancement-level 0 --output "$work/corpus/no-network.nrvm"
"$work/nrv-model-writer" --network none --default-enhancement-level none --name "" \
  --output "$work/corpus/no-network-short.nrvm"

echo "fuzzing for ${seconds}s"
"$work/parse_model_file_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus"
