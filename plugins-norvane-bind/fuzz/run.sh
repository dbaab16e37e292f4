#!/usr/bin/env bash
# Builds the lifting and byte-buffer fuzzer with libFuzzer and the address and
# undefined-behaviour sanitizers, then runs it for a bounded time. Exits
# non-zero on any finding.
#   NRV_FUZZ_SECONDS  run time (default 60)
#   NRV_FUZZ_OUT      build and corpus directory (default build-fuzz/plugins-norvane-bind)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${NRV_FUZZ_OUT:-$root/build-fuzz/plugins-norvane-bind}
seconds=${NRV_FUZZ_SECONDS:-60}
mkdir -p "$out/corpus"

clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" \
  "$here/fuzz_lift.cpp" \
  "$root/plugins-norvane-bind/wire.cpp" \
  "$root/plugins-norvane-bind/native_buffer.cpp" \
  "$root/plugins-norvane-bind/byte_buffers.cpp" \
  "$root/nrv-sdk/error.cpp" \
  "$root/zubrik/assert.cpp" \
  -o "$out/fuzz_lift"

# Seeds: the settings example, a frame record, a two-channel list, a buffer.
printf '\x00\x00\x00\xbb\x80\x00\x01\x00\x00\x01\xe0\x00\x00\x00\x03\x00\x01\x40\xc0\x00\x00\x00' > "$out/corpus/settings"
printf '\x01\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00\x01\xe0' > "$out/corpus/frame"
printf '\x02\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00\x01\xe0\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\xe0' > "$out/corpus/list"
printf '\x03\x01\x02abc' > "$out/corpus/buffer"

ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$out/fuzz_lift" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=4096 \
  -artifact_prefix="$out/" "$out/corpus"
