#!/usr/bin/env bash
# The main job: builds the library and the example host, makes a noisy
# recording from Debian packages (speech, a river, a fan, pink noise) and
# enhances it with each embedded model, printing how each did.
#
#   bash scripts/demo.sh [--docs] [--vad-sweep]
#     --docs       also refreshes docs/demo-spectrograms.png
#     --vad-sweep  also judges the speech detector with the noise 5 to 35 dB down
#
# BUILD_DIR (default build) picks the build folder; the files land in BUILD_DIR/demo.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
extra=()
for arg in "$@"; do
  case $arg in
    --docs) extra+=(--docs-png docs/demo-spectrograms.png) ;;
    --vad-sweep) extra+=(--vad-sweep) ;;
    *) echo "usage: bash scripts/demo.sh [--docs] [--vad-sweep]" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target enhance_wav
/usr/bin/python3 scripts/demo.py "$build/examples/enhance_wav" "$build/demo" "${extra[@]}"
