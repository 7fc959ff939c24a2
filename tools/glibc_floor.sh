#!/usr/bin/env bash
# Fails when a binary binds to a glibc symbol version newer than FLOOR.
#   tools/glibc_floor.sh FLOOR BINARY...      e.g. tools/glibc_floor.sh 2.34 build/x
# Prints, per binary, the highest version it needs, and every symbol above
# the floor.
set -euo pipefail
floor=$1
shift
status=0
for binary in "$@"; do
  versions=$(objdump -T "$binary" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV)
  highest=$(tail -n1 <<<"$versions")
  if [ "$(printf '%s\n%s\n' "$highest" "$floor" | sort -V | tail -n1)" != "$floor" ]; then
    echo "$binary: needs GLIBC_$highest, above the floor GLIBC_$floor:" >&2
    objdump -T "$binary" | awk -v floor="$floor" '
      match($0, /GLIBC_[0-9][0-9.]*/) {
        split(substr($0, RSTART + 6, RLENGTH - 6), have, "."); split(floor, want, ".")
        if (have[1] > want[1] || (have[1] == want[1] && have[2] + 0 > want[2] + 0)) print "  " $NF " " substr($0, RSTART, RLENGTH)
      }' >&2
    status=1
  else
    echo "$binary: highest glibc symbol version GLIBC_$highest"
  fi
done
exit "$status"
