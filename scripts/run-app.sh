#!/usr/bin/env bash
# Builds the application in release mode and starts it. Extra arguments are
# passed to the program (e.g. --headless).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh app
if [ -f frontend/package.json ]; then
  (cd frontend && npm ci --no-audit --no-fund && npm run build)
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELORINE_TESTS=OFF -DPELORINE_BENCH=OFF
cmake --build build/release -j "$(nproc)"
exec build/release/pelorine-desktop "$@"
