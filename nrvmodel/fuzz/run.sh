#!/usr/bin/env bash
# Fuzzes parse_model_file, and a model's definition end to end (create,
# initialise, process): builds the harnesses with clang (libFuzzer, ASan and
# UBSan), writes seed corpora with the model writer, and runs each for a
# bounded time. Exits non-zero on a finding (the reproducer is left in the artifacts
# directory) or when the build fails.
#   NRV_FUZZ_SECONDS  run time of the file parser's target (default 60)
#   NRV_FUZZ_DEFINITION_SECONDS  run time of the definition's (default 50: with its
#                     start-up and the timing of its corpus, a minute)
#   NRV_FUZZ_DIR      work directory (default build-fuzz/nrvmodel under the repository)
#   NRV_FUZZ_JOBS     compilers run at once for the definition fuzzer (default 2)
#   NRV_FUZZ_CALL_MS  bound on one processing call without sanitizers (default in the harness)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${NRV_FUZZ_DIR:-$root/build-fuzz/nrvmodel}
seconds=${NRV_FUZZ_SECONDS:-60}
cxx=${NRV_FUZZ_CXX:-clang++}
mkdir -p "$work/corpus" "$work/artifacts"

common=(-std=c++20 -O1 -g -ffp-contract=off -fno-omit-frame-pointer -I"$root")
writer_sources=($(find "$root/tools/model_writer" -name '*.cpp' -not -name main.cpp))
kernels=$root/zubrik/tensor/ops/kernels
runtime_sources=("$root"/nrvmodel/deserialization/*.cpp "$root"/zubrik/assert.cpp
                 "$root"/zubrik/arena/allocation.cpp "$root"/zubrik/arena/arena.cpp
                 "$root"/zubrik/tensor/tensor.cpp "$kernels"/dispatch.cpp "$kernels"/kernels_v3.cpp
                 "$work/kernels_v4.o" "${writer_sources[@]}")

echo "building the seed writer"
"$cxx" "${common[@]}" -o "$work/nrv-model-writer" "$root"/tools/model_writer/main.cpp \
  "${writer_sources[@]}" "$root"/zubrik/assert.cpp -lz

echo "building the fuzzer"
parser_flags=("${common[@]}" -march=x86-64-v3 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
# Copies walk tensors through the dispatched kernels; the wide set needs its own target.
"$cxx" "${parser_flags[@]}" -march=x86-64-v4 -c "$kernels"/kernels_v4.cpp -o "$work/kernels_v4.o"
"$cxx" "${parser_flags[@]}" \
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

echo "building the definition fuzzer, and the same harness without sanitizers to time its calls"
processing_sources=("$root"/processor/{stream_layout,model_check,processor,pipeline,c_abi,level_gate}.cpp
                    "$root"/model-runner/*.cpp "$root"/nrvmodel/deserialization/*.cpp "${writer_sources[@]}"
                    $(find "$root/zubrik" "$root/nrv-dsp" -name '*.cpp' -not -path '*/tests/*' -not -path '*/bench/*')
                    "$root"/nrvmodel/fuzz/process_definition_fuzz.cpp)
build_harness() {  # output, then flags: one object per source, NRV_FUZZ_JOBS at once
  local output=$1 running=0 source object objects=() wide
  shift
  mkdir -p "$output.objects"
  for source in "${processing_sources[@]}"; do
    object="$output.objects/$(echo "${source#"$root"/}" | tr / _).o"
    wide=()
    # Sources that need a wider target than the rest are compiled with it.
    [[ $source == *kernels_v4.cpp ]] && wide=(-march=x86-64-v4)
    "$cxx" "$@" "${wide[@]}" -c "$source" -o "$object" &
    objects+=("$object")
    if (( ++running >= ${NRV_FUZZ_JOBS:-2} )); then wait -n; running=$((running - 1)); fi
  done
  while (( running > 0 )); do wait -n; running=$((running - 1)); done
  "$cxx" "$@" -o "$output" "${objects[@]}" -lz
}
processing_flags=(-std=c++20 -O2 -g -ffp-contract=off -fno-omit-frame-pointer -I"$root" -march=x86-64-v3
                  -I/usr/include/eigen3)
build_harness "$work/process_definition_fuzz" "${processing_flags[@]}" -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined
build_harness "$work/process_definition_timing" "${processing_flags[@]}" -fsanitize=fuzzer

echo "writing the definition seeds: one input per seed model of the harness"
rm -rf "$work/definition-seeds"
mkdir -p "$work/definition-seeds" "$work/definition-inputs"
NRV_DEFINITION_SEEDS="$work/definition-seeds" "$work/process_definition_fuzz"

definition_seconds=${NRV_FUZZ_DEFINITION_SECONDS:-50}
echo "fuzzing the definition for ${definition_seconds}s"
# The sanitizers make a call several times slower, so this bound only catches
# gross cases; the corpus is timed without them below. A smaller quarantine
# keeps the sanitizer's own memory within the RSS bound.
NRV_FUZZ_CALL_MS=${NRV_FUZZ_SANITIZED_CALL_MS:-250} ASAN_OPTIONS=quarantine_size_mb=32 \
  "$work/process_definition_fuzz" -max_total_time="$definition_seconds" -timeout=5 -rss_limit_mb=512 -malloc_limit_mb=256 \
  -max_len=16384 -print_final_stats=1 -artifact_prefix="$work/artifacts/definition-" \
  "$work/definition-inputs" "$work/definition-seeds"

echo "timing every call of the definition corpus without sanitizers"
"$work/process_definition_timing" -runs=0 -rss_limit_mb=512 -malloc_limit_mb=256 \
  -artifact_prefix="$work/artifacts/definition-slow-" "$work/definition-inputs" "$work/definition-seeds"
