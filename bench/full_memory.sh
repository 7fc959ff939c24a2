#!/usr/bin/env bash
# Peak resident memory of "--full" against the stand-in backend on loopback,
# serving either one package of N MiB or a modpack whose packs total N MiB.
# Prints one Markdown table row.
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

coproc BACKEND { exec python3 "$root/tests/backend/backend.py" --dir "$work/backend" 2>/dev/null; }
backend_pid=$BACKEND_PID
read -r ready <&"${BACKEND[0]}"
port=$(sed -E 's/.*"https_port": ([0-9]+).*/\1/' <<<"$ready")
base="https://localhost:$port"

if [ "$kind" = modpack ]; then
  what="a modpack whose $packs packs total $mib MiB"
  limit=$(( 2 * mib + 32 ))
  for p in $(seq 1 "$packs"); do
    pack_mod "mod$p" $(( mib / packs )) "$work/backend/mod$p.pkg"
  done
  # The offer names every pack with its size and SHA-256.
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
routes["POST /api/vivivada/auth"] = [{"json": {
    "session_id": "s-1", "session_key": key, "bundle_url": "/api/vivivada/bundle",
    "modpack": {"modpack_id": "bench", "mods": mods}}}]
json.dump({"routes": routes}, open(os.path.join(folder, "script.json"), "w"))
PY
else
  what="a package of $mib MiB"
  limit=$(( mib + 32 ))
  pack_mod big "$mib" "$work/backend/r1.pkg"
  size=$(stat -c %s "$work/backend/r1.pkg")
  cat >"$work/backend/script.json" <<JSON
{"routes": {
  "POST /api/vivivada/auth": [{"json": {"session_id": "s-1", "session_key": "$key",
    "bundle_url": "$base/bundle/r1", "bundle_etag": "r1", "bundle_size": $size}}],
  "GET /bundle/r1": [{"file": "r1.pkg"}]}}
JSON
fi

socket="$work/sock/s.sock"
HOME="$work/home" SSL_CERT_FILE="$work/backend/ca.pem" \
  "$build/app/rozididi_riverazuz" --api-base "$base" --instance-id bench --full \
  --pipe-name "$socket" --mojang-bearer tok >/dev/null 2>"$work/stderr.txt" &
full_pid=$!
for _ in $(seq 1 1200); do
  [ -S "$socket" ] && break
  sleep 0.1
done
served=no
[ -S "$socket" ] && served=yes
# The kernel's high-water mark of the resident set, read while it serves.
peak_kib=$(sed -nE 's/^VmHWM:\s+([0-9]+) kB/\1/p' "/proc/$full_pid/status")
kill -TERM "$full_pid"
wait "$full_pid" || true
peak_mib=$(( (peak_kib + 1023) / 1024 ))
met=yes
[ "$served" = yes ] && [ "$peak_mib" -le "$limit" ] || met="**no**"
note=""
[ "$served" = yes ] || note=" (never served: $(tail -1 "$work/stderr.txt"))"
echo "| peak memory of \"--full\" serving $what | $peak_mib MiB max RSS | — | — | — | ≤ $limit MiB | $met$note |"
