#!/usr/bin/env bash
# Installs what is missing, builds the program and shows what it does.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_TESTS=OFF >/dev/null
cmake --build build/release
binary=build/release/app/rozididi_riverazuz

echo "== $binary --self-test"
"$binary" --self-test && echo "self-test: PASS (exit 0)"
echo "== $binary --help"
"$binary" --help
