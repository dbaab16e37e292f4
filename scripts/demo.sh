#!/usr/bin/env bash
# The main job: builds the library and the example host, makes a noisy
# speech-like sample and enhances it, printing the speech segments found.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build --target enhance_wav
mkdir -p build/demo
/usr/bin/python3 examples/make_sample.py build/demo/sample.wav
build/examples/enhance_wav --model "${1:-tobrin-l}" --vad-sensitivity 2 build/demo/sample.wav build/demo/enhanced.wav
