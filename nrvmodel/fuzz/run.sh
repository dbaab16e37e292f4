#!/usr/bin/env bash
# Fuzzes parse_model_file, and a model's definition end to end (create,
# initialise, process): builds the harnesses with clang (libFuzzer, ASan and
# UBSan), writes seed corpora with the model writer, and runs each for a
# bounded time. Exits non-zero on a finding (the reproducer is left in the artifacts
# directory) or when the build fails.
#   NRV_FUZZ_SECONDS  run time of each target (default 60)
#   NRV_FUZZ_DIR      work directory (default build-fuzz/nrvmodel under the repository)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${NRV_FUZZ_DIR:-$root/build-fuzz/nrvmodel}
seconds=${NRV_FUZZ_SECONDS:-60}
cxx=${NRV_FUZZ_CXX:-clang++}
mkdir -p "$work/corpus" "$work/artifacts" "$work/definition-corpus"

common=(-std=c++20 -O1 -g -ffp-contract=off -fno-omit-frame-pointer -I"$root")
writer_sources=($(find "$root/tools/model_writer" -name '*.cpp' -not -name main.cpp))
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

echo "building the definition fuzzer"
processing_sources=("$root"/processor/{stream_layout,model_check,processor,pipeline,c_abi,level_gate}.cpp
                    "$root"/model-runner/*.cpp "$root"/nrvmodel/deserialization/*.cpp "${writer_sources[@]}"
                    $(find "$root/zubrik" "$root/nrv-dsp" -name '*.cpp' -not -path '*/tests/*' -not -path '*/bench/*' \
                      -not -name 'kernels_v4.cpp'))
processing_flags=(-march=x86-64-v3 -I/usr/include/eigen3 -Dkiss_fft_scalar=float -fsanitize=fuzzer,address,undefined
                  -fno-sanitize-recover=undefined)
# Sources that need a wider target than the rest are compiled on their own with it.
wide_objects=()
for wide in $(find "$root/zubrik" -name 'kernels_v4.cpp'); do
  object="$work/$(basename "$wide" .cpp).o"
  "$cxx" "${common[@]}" "${processing_flags[@]}" -march=x86-64-v4 -c "$wide" -o "$object"
  wide_objects+=("$object")
done
"$cxx" "${common[@]}" "${processing_flags[@]}" -o "$work/process_definition_fuzz" \
  "$root"/nrvmodel/fuzz/process_definition_fuzz.cpp "${processing_sources[@]}" "${wide_objects[@]}" -lz -lkissfft-float

echo "writing the definition seed corpus: the embedded models and the writer's small ones"
cp "$work"/corpus/*.nrvm "$work/definition-corpus/"
for preset in wendrel_l tobrin_l tobrin_s; do
  "$work/nrv-model-writer" --preset "$preset" --output "$work/definition-corpus/$preset.nrvm"
done
"$work/nrv-model-writer" --preset tobrin_s --sample-rate 16000 --num-bins 33 --fft-size 64 --hop-size 32 \
  --erb-bands 8 --df-bins 6 --conv-channels 8 --emb-hidden 16 --linear-groups 4 --weights random --seed 3 \
  --output "$work/definition-corpus/small-random.nrvm"

echo "fuzzing the definition for ${seconds}s"
"$work/process_definition_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -malloc_limit_mb=512 -max_len=40000000 -print_final_stats=1 -artifact_prefix="$work/artifacts/definition-" \
  "$work/definition-corpus"
