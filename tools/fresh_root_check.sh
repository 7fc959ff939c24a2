#!/usr/bin/env bash
# Runs the README's commands the way a new user meets them: for each Debian
# release named (default: bookworm trixie), a fresh minimal root
# (tools/debian_root.sh) holding the committed tree (git archive HEAD) in
# /src, and in it, as root and with no LANG or LC_* set:
#
#   demo        tools/demo.sh, first, so it starts from nothing
#   plain       cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build
#   tests       tools/run_tests.sh
#
# The plain build uses every core (CMAKE_BUILD_PARALLEL_LEVEL), as the
# scripts' Ninja builds do. Prints one line per root and step, then "N passed,
# M failed"; exits 1 when any step failed. Logs:
# build/fresh-roots/SUITE/STEP.log. Needs root. Takes 15 to 30 minutes a
# release, so it is no part of the test command.
#
# Usage: tools/fresh_root_check.sh [--keep] [SUITE...]
#   --keep  leaves each root (unmounted) in build/fresh-roots/SUITE/root
# QOR_ROOTS_CACHE may name another folder of cached images (see debian_root.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
source tools/debian_root.sh

keep=no
suites=()
for arg in "$@"; do
  if [ "$arg" = --keep ]; then keep=yes; else suites+=("$arg"); fi
done
[ ${#suites[@]} -gt 0 ] || suites=(bookworm trixie)
[ "$(id -u)" -eq 0 ] || { echo "fresh_root_check: run as root" >&2; exit 2; }

STEPS=(demo plain tests)
declare -A COMMANDS=(
  [demo]="tools/demo.sh"
  [plain]="cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build"
  [tests]="tools/run_tests.sh"
)

passed=0
failed=0
current_root=

# Processes a step left behind in the root hold its mounts: ended by their id.
end_leftovers() {
  local root=$1 proc pid
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ] || continue
    pid=${proc#/proc/}
    kill -KILL "$pid" 2>/dev/null || true
  done
}

close_root() {
  [ -n "$current_root" ] || return 0
  end_leftovers "$current_root"
  if [ "$keep" = yes ]; then root_unmount "$current_root"; else root_remove "$current_root"; fi
  current_root=
}
trap close_root EXIT
trap 'exit 130' INT TERM

# Another process may be making the same image: wait for it, never start a
# second debootstrap of one release.
wait_for_image() {
  local suite=$1
  while [ -e "$QOR_ROOTS_CACHE/$suite.work" ] && [ ! -s "$QOR_ROOTS_CACHE/$suite.tar.gz" ]; do
    sleep 10
  done
}

report() {
  local suite=$1 step=$2 outcome=$3 seconds=$4
  printf '%-9s %-6s %-7s %5d s\n' "$suite" "$step" "$outcome" "$seconds"
  if [ "$outcome" = passed ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

check_suite() {
  local suite=$1 logs="$repo/build/fresh-roots/$1" root step start
  root="$logs/root"
  mkdir -p "$logs"
  wait_for_image "$suite"
  current_root=$root
  start=$SECONDS
  if ! root_unpack "$suite" "$root" >"$logs/root.log" 2>&1 ||
     ! git archive --prefix=src/ HEAD | tar -C "$root" -xf - 2>>"$logs/root.log"; then
    report "$suite" root failed $((SECONDS - start))
    close_root
    return
  fi
  root_mount "$root"
  for step in "${STEPS[@]}"; do
    start=$SECONDS
    if chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
         HOME=/root TERM=dumb CMAKE_BUILD_PARALLEL_LEVEL="$(nproc)" /bin/bash -c "cd /src && ${COMMANDS[$step]}" </dev/null >"$logs/$step.log" 2>&1; then
      report "$suite" "$step" passed $((SECONDS - start))
    else
      report "$suite" "$step" failed $((SECONDS - start))
    fi
    end_leftovers "$root"
  done
  close_root
}

for suite in "${suites[@]}"; do
  check_suite "$suite"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
