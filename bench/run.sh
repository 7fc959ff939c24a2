#!/usr/bin/env bash
# Builds the Release benchmark program in build/bench and measures every
# figure beside its reference, writing docs/performance.md.
#
#   bench/run.sh [--runs N] [--only package|serve|start|capture|memory] [--scratch DIR]
#                [--compare-mbedtls]
#
# --runs     runs per figure, medians reported (default 5)
# --only     one group of figures (the report then lists only those)
# --scratch  where the 2 GiB recordings are built and tagged (default
#            /var/tmp/qor-bench; needs about 4.5 GiB free; emptied afterwards)
# --compare-mbedtls  also builds the program over mbedTLS (build/bench-mbedtls,
#            QOR_CRYPTO=mbedtls), measures its package, serve and start
#            figures in the same run and adds a table of both builds
#
# Needs ffmpeg, dd, curl and python3 with python3-cryptography
# (tools/setup.sh). Takes about ten minutes, twenty with --compare-mbedtls.
# Never part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
only=
compare=no
args=()
for arg in "$@"; do
  if [ "$arg" = --compare-mbedtls ]; then compare=yes; else args+=("$arg"); fi
done
runs=()
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --only) only=${args[i + 1]:-} ;;
    --runs) runs=(--runs "${args[i + 1]:-}") ;;
  esac
done

build() {  # build DIR QOR_CRYPTO
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_BENCH=ON -DQOR_TESTS=OFF -DQOR_CRYPTO="$2" >/dev/null
  cmake --build "$1" -j2
}
build build/bench openssl
[ "$compare" = yes ] && build build/bench-mbedtls mbedtls
mkdir -p docs
report=docs/performance.md
tables=$(mktemp -d)
trap 'rm -rf "$tables"' EXIT
./build/bench/bench/qor_bench --report "$report" --table "$tables/openssl.tsv" "${args[@]}"
if [ -z "$only" ] || [ "$only" = memory ]; then
  bench/full_memory.sh build/bench 256 package >>"$report"
  bench/full_memory.sh build/bench 256 modpack >>"$report"
fi
if [ "$compare" = yes ]; then
  for group in package serve start; do
    if [ -z "$only" ] || [ "$only" = "$group" ]; then
      ./build/bench-mbedtls/bench/qor_bench --table "$tables/mbedtls.tsv" --only "$group" "${runs[@]}" >/dev/null
    fi
  done
  bench/compare_backends.py "$tables/mbedtls.tsv" "$tables/openssl.tsv" >>"$report"
fi
cat >>"$report" <<'NOTES'

Notes:
- The machine is shared: other builds and test runs use the same two cores
  and the same disk while this runs, so absolute times vary by a factor of
  several between runs. Read the ratios, and treat a ratio within about 15%
  of its target as a tie unless a second run agrees.
- Tagging, the copy and ffmpeg each write 2 GiB and sync it; the disk's
  throughput swings by about 2× from one run to the next, so these ratios are
  the noisiest. The output is removed and synced between runs, outside the
  timing.
- Peak memory is the kernel's high-water mark (VmHWM) of the serving
  process after the package was downloaded, verified and installed; for a
  modpack, after its packs were downloaded and merged into one archive,
  which was cached and installed. Packs and archive are both held while
  the merge runs, hence about 2N.
- Fixed on the way (ratios measured before and after on this machine):
  a reply used to be copied whole into a second buffer before sending; it now
  leaves header and payload in one sendmsg() (1 KiB 1.44× → 1.02–1.17×,
  64 KiB 1.42× → 1.04×, 1 MiB 1.13× → 1.06–1.08×). The package download grew
  its buffer by doubling, holding old and new buffer during the last copy;
  it now reserves the announced size once (peak of "--full" with 256 MiB:
  527 MiB → 271 MiB). Tagging copied the recording through a 1 MiB buffer
  and lost to ffmpeg on some runs (MP4 1.06× and 1.56×); the kernel now
  copies it with copy_file_range() where it can (2 GiB MP4, alternating
  runs: 3.5–5.1 s → 1.6–1.9 s, ffmpeg 2.3–5.4 s).
- The program's cryptography runs over OpenSSL's libcrypto (QOR_CRYPTO
  openssl, the default). The references that decrypt or MAC call OpenSSL
  directly (bench/bare_openssl.cc), never qor::crypto, so each ratio shows
  what the program adds around the library. With --compare-mbedtls the
  program built over mbedTLS is measured in the same run (second table).
- The start rows run "--full" against the stand-in backend (Python, TLS on
  loopback) with the package already in the cache (an untimed first start
  downloads it), from process start to the ready line. The 256 MiB row's
  program time is the median of (256 MiB start − 64 KiB start) taken back to
  back, so process start, sign-in and the small package cancel out. Its
  reference reads the cached file into fresh memory and MACs it once.
- The phase heartbeat (app/launcher_status.cc) sleeps 100 ms at a time and
  is joined when its phase ends, so "cache-read" and "verify" each cost up
  to 100 ms more than their work; whether they do depends on whether its
  thread reaches its sleep before the phase ends, which makes both start
  rows swing between runs. The same build gave 159 ms (2.82×) for the
  fixed cost in the report run above and 58 ms (1.03×) in a run a few
  minutes later; the mbedTLS build's 53 ms in the second table is such a
  lucky draw, not a library difference (a 64 KiB package's cryptography
  takes well under a millisecond over either library). A build whose heartbeat waits on a condition variable instead
  (an experiment, not part of this code) gave 55–59 ms (0.95–1.02×) for the
  fixed cost and 1.04–1.15× for the 256 MiB row in the same minutes
  (2026-12-13).
- The rows of several clients at once start each client on a connection of
  its own and pin client thread k to CPU k mod 2; the server's threads are
  not pinned and run where their client wakes them. Left alone, the kernel
  places each side of a socket on the CPU of the thread that wakes it, and a
  tight request loop does nothing to spread them: two bare socket ping-pong
  pairs then used 0.95 of the two CPUs. A game's loading threads, busy
  between requests, are spread over the cores.
- Throughput is shown as time per request of all clients together, so the
  target 0.59× is 1.7 times one client's throughput. "bare socket peers" is
  the same ratio, measured in the same runs, for peers that answer each
  request with a prepared reply on a thread of their own and nothing else:
  what two CPUs give any server with a thread per connection. Eight clients
  of one request each share the two CPUs four to one, and one client alone
  keeps one CPU busy with its server thread (client and server wake each
  other on that CPU), so the slowest client's median at eight cannot come
  much below 4× one client's, for the bare peers as for the program; the 3×
  target lies below that. A profile of eight clients (perf, cpu-clock) puts
  85% of the time in the kernel, mostly switching between the 16 threads,
  and under 5% in the server's own code.
- These rows take a fraction of a second each and get three times the runs.
  The host gives this machine's second CPU only part of the time (two
  spinning threads take 0.45–0.8 s where one takes 0.37 s), which moves
  their ratios more than anything the program does.
- Fixed on the way for the mod archive: it grew by doubling from 2 MiB and
  each entry buffer was zero-filled before decryption overwrote it; it is
  now reserved at its full size once (1,000 entries, alternating runs of a
  loop of 2,000 archives: 7.8–8.2 s → 6.9–7.0 s).
- MP4 against ffmpeg stays the closest figure: ffmpeg's MP4 stream copy is
  itself little more than a copy in 32 KiB writes, and the kernel's copy
  time on this virtual machine depends on what ran just before it. Report
  runs after the fix gave 1.22× and 0.78× (2026-12-12); the
  Matroska remux, which rewrites every block, loses by 3–4×.
NOTES
echo "bench: wrote $report" >&2
