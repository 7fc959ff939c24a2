#!/usr/bin/env bash
# Builds the Release benchmark program in build/bench and measures every
# figure beside its reference, writing docs/performance.md.
#
#   bench/run.sh [--runs N] [--only package|serve|capture] [--scratch DIR]
#
# --runs     runs per figure, medians reported (default 5)
# --only     one group of figures (the report then lists only those)
# --scratch  where the 2 GiB recordings are built and tagged (default
#            /var/tmp/qor-bench; needs about 4.5 GiB free; emptied afterwards)
#
# Needs ffmpeg and dd (tools/setup.sh). Not part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_BENCH=ON -DQOR_TESTS=OFF >/dev/null
cmake --build build/bench -j2 --target qor_bench
mkdir -p docs
./build/bench/bench/qor_bench --report docs/performance.md "$@"
echo "bench: wrote docs/performance.md" >&2
