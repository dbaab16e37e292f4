#!/usr/bin/env bash
# Installs the RNNoise peer (its WebAssembly build, at the version package-lock.json
# pins) into DIR (default build/rnnoise) and prints DIR/node_modules.
#   bash bench/quality/install-rnnoise.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."

dir=${1:-build/rnnoise}
command -v node >/dev/null || bash scripts/setup.sh >&2
command -v npm >/dev/null || bash scripts/setup.sh npm >&2
mkdir -p "$dir"
# Again only when the pinned set changes.
if ! cmp -s bench/quality/rnnoise/package-lock.json "$dir/package-lock.json" || [[ ! -d $dir/node_modules ]]; then
  cp bench/quality/rnnoise/package.json bench/quality/rnnoise/package-lock.json "$dir/"
  npm ci --prefix "$dir" --no-audit --no-fund >&2
fi
realpath "$dir/node_modules"
