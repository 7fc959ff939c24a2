#!/usr/bin/env bash
# The main job on one machine: installs what is missing, builds the sidecar,
# the package tool and the reference Java loader, then runs tools/demo/demo.py
# (a launcher, the stand-in backend and the game's loader around
# rozididi_riverazuz --full), twice: the second start comes from the cache.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_TESTS=OFF >/dev/null
cmake --build build/release --target rozididi_riverazuz qorpkg
loader/build.sh build/release/loader

exec python3 tools/demo/demo.py --build build/release --loader build/release/loader/qor-loader.jar \
  --work build/demo "$@"
