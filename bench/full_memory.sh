#!/usr/bin/env bash
# Peak resident memory of "--full" against the stand-in backend on loopback,
# serving either one package of N MiB or a modpack whose 8 packs total N MiB:
# first a run that downloads it (a modpack's first pack is cut at 60% once
# and resumed), then a run that starts from the cache. The target is 64 MiB
# plus the package's decrypted manifest, whatever N. Prints Markdown table
# rows: the two peaks, and for a modpack the bytes its cut pack took in all.
#
#   bench/full_memory.sh BUILD_DIR [N] [package|modpack]   (N in MiB, default 256)
set -euo pipefail
build=$1
mib=${2:-256}
kind=${3:-package}
packs=8
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /var/tmp/qor-bench-full.XXXXXX)
backend_pid=
cleanup() {
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

key=$(printf '%02x' $(seq 1 32))
mkdir -p "$work/backend" "$work/home"

# Packs a folder of 1 MiB files with distinct contents: pack_mod ID MIB OUT
pack_mod() {
  local folder="$work/mod/$1/big"
  mkdir -p "$folder"
  for i in $(seq 1 "$2"); do
    head -c 1048576 /dev/urandom >"$folder/F$i.class"
  done
  "$build/tools/qorpkg" build --key "$key" --out "$3" --id "$1" --name "$1" \
    --version 1.0.0 "$work/mod/$1" >/dev/null
  rm -rf "$work/mod/$1"
}

# The plaintext size of a package's index (its manifest), from its header.
manifest_bytes() {
  python3 -c 'import struct, sys; h = open(sys.argv[1], "rb").read(64); print(struct.unpack("<I", h[24:28])[0] - 28)' "$1"
}

coproc BACKEND { exec python3 "$root/tests/backend/backend.py" --dir "$work/backend" 2>/dev/null; }
backend_pid=$BACKEND_PID
read -r ready <&"${BACKEND[0]}"
port=$(sed -E 's/.*"https_port": ([0-9]+).*/\1/' <<<"$ready")
base="https://localhost:$port"

if [ "$kind" = modpack ]; then
  what="a modpack whose $packs packs total $mib MiB"
  for p in $(seq 1 "$packs"); do
    pack_mod "mod$p" $(( mib / packs )) "$work/backend/mod$p.pkg"
  done
  # The offer names every pack with its size and SHA-256; the first pack's
  # first transfer is cut at 60%.
  python3 - "$work/backend" "$key" "$packs" <<'PY'
import hashlib, json, os, sys
folder, key, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
mods, routes = [], {}
for p in range(1, count + 1):
    name = "mod%d.pkg" % p
    data = open(os.path.join(folder, name), "rb").read()
    mods.append({"id": "mod%d" % p, "name": "mod%d" % p, "version": "1.0.0",
                 "pack_sha256": hashlib.sha256(data).hexdigest(), "pack_size": len(data),
                 "url": "/packs/" + name})
    routes["GET /packs/" + name] = [{"file": name}]
    del data
routes["GET /packs/mod1.pkg"].insert(0, {"file": "mod1.pkg", "cut_after": mods[0]["pack_size"] * 6 // 10})
routes["POST /api/vivivada/auth"] = [{"json": {
    "session_id": "s-1", "session_key": key, "bundle_url": "/api/vivivada/bundle",
    "modpack": {"modpack_id": "bench", "mods": mods}}}]
json.dump({"routes": routes}, open(os.path.join(folder, "script.json"), "w"))
PY
  served_file="$work/home/.corvalinclient/vaskor-bundle-cache/bench/modpack.qormodpkg"
else
  what="a package of $mib MiB"
  pack_mod big "$mib" "$work/backend/r1.pkg"
  size=$(stat -c %s "$work/backend/r1.pkg")
  cat >"$work/backend/script.json" <<JSON
{"routes": {
  "POST /api/vivivada/auth": [{"json": {"session_id": "s-1", "session_key": "$key",
    "bundle_url": "$base/bundle/r1", "bundle_etag": "r1", "bundle_size": $size}}],
  "GET /bundle/r1": [{"file": "r1.pkg"}]}}
JSON
  served_file="$work/backend/r1.pkg"
fi

# One "--full" run until it serves; sets peak_mib (VmHWM read while it
# serves) and served (yes or no).
run_full() {
  local socket="$work/sock/s.sock"
  HOME="$work/home" SSL_CERT_FILE="$work/backend/ca.pem" \
    "$build/app/rozididi_riverazuz" --api-base "$base" --instance-id bench --full \
    --pipe-name "$socket" --mojang-bearer tok >/dev/null 2>"$work/stderr.txt" &
  local full_pid=$!
  for _ in $(seq 1 3000); do
    [ -S "$socket" ] && break
    sleep 0.1
  done
  served=no
  [ -S "$socket" ] && served=yes
  local peak_kib
  peak_kib=$(sed -nE 's/^VmHWM:\s+([0-9]+) kB/\1/p' "/proc/$full_pid/status")
  kill -TERM "$full_pid"
  wait "$full_pid" || true
  peak_mib=$(( (peak_kib + 1023) / 1024 ))
}

# A table row for the last run: memory_row DESCRIPTION
memory_row() {
  local met=yes note=""
  [ "$served" = yes ] && [ "$peak_mib" -le "$limit" ] || met="**no**"
  [ "$served" = yes ] || note=" (never served: $(tail -1 "$work/stderr.txt"))"
  echo "| peak memory of \"--full\" $1 | $peak_mib MiB max RSS | — | — | — | ≤ $limit MiB | $met$note |"
}

run_full
first_peak=$peak_mib first_served=$served
manifest=$(manifest_bytes "$served_file" 2>/dev/null || echo 0)
limit=$(( 64 + (manifest + 1048575) / 1048576 ))
peak_mib=$first_peak served=$first_served
memory_row "downloading $what, serving it"
run_full
memory_row "serving $what from the cache"

if [ "$kind" = modpack ]; then
  # What the cut pack took over the wire, both transfers together.
  pack_size=$(stat -c %s "$work/backend/mod1.pkg")
  sent=$(awk '/GET \/packs\/mod1.pkg: [0-9]+ body bytes sent/ { total += $3 } END { print total + 0 }' \
    "$work/backend/backend.log")
  ratio=$(awk -v s="$sent" -v p="$pack_size" 'BEGIN { printf "%.2f", s / p }')
  met=$(awk -v s="$sent" -v p="$pack_size" 'BEGIN { print (s <= 1.1 * p) ? "yes" : "**no**" }')
  echo "| bytes a pack of $(( pack_size / 1048576 )) MiB took in all, cut at 60% and resumed | $(( sent / 1048576 )) MiB | the pack's size | $(( pack_size / 1048576 )) MiB | ${ratio}× | ≤ 1.10× | $met |"
fi
