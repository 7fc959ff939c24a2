#!/usr/bin/env bash
# Builds the socket server, the request handler and the store with
# ThreadSanitizer (QOR_TSAN, in build/tsan) and runs their tests, in-process
# and against the built program. Not part of tools/run_tests.sh: a build of
# its own that takes about as long again. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_TSAN=ON -DQOR_WERROR=ON \
  -DQOR_OTHER_CRYPTO_TESTS=OFF >/dev/null
cmake --build build/tsan --target ipc_test app_test bundle_test serve_only_e2e_test loader_e2e_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# ThreadSanitizer needs the classic address-space layout on kernels that
# randomise more bits than it expects.
run() { setarch "$(uname -m)" -R "$@"; }
run build/tsan/ipc/ipc_test
run build/tsan/app/app_test --gtest_filter='HandleFrame*'
run build/tsan/bundle/bundle_test --gtest_filter='BundleStore*:Reader*'
# Less the test of resident memory, which ThreadSanitizer's shadow multiplies.
run build/tsan/tests/serve_only_e2e_test --gtest_filter='-ServeOnly.BigPingIsHeldOnceAndEchoedFromWhereItArrived'
run build/tsan/tests/loader_e2e_test --gtest_filter='LoaderServeOnly*:LoaderProduction*'
echo "tsan: no reports" >&2
