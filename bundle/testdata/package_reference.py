#!/usr/bin/env python3
"""A second, independent implementation of docs/package-format.md, used by the
tests to check the C++ writer and reader against the document.

  package_reference.py read KEYHEX PACKAGE
      verifies PACKAGE and prints {"header": {...}, "mods": [...]} as JSON, each
      entry with its decrypted "content_hex"; exit 1 with a message otherwise.
  package_reference.py write KEYHEX PACKAGE LAYOUT
      writes PACKAGE from LAYOUT, a JSON file {"mods": [{"id", "name", "version",
      "pack_sha256", "files": [{"path", "content_hex"}]}]}.
"""
import hmac
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MAGIC = b"QORMODPKG\0\0\0"
HEADER = struct.Struct("<12sHHQI32s4s")
OVERHEAD = 28


def derive(session_key, label):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label).derive(session_key)


def keys(key_hex):
    session_key = bytes.fromhex(key_hex)
    return derive(session_key, b"qormodpkg-aes-v1"), derive(session_key, b"qormodpkg-hmac-v1")


def seal(aes_key, plaintext, aad):
    nonce = os.urandom(12)
    return nonce + AESGCM(aes_key).encrypt(nonce, plaintext, aad)


def unseal(aes_key, blob, aad):
    return AESGCM(aes_key).decrypt(blob[:12], blob[12:], aad)


def mac(mac_key, container):
    zeroed = container[:28] + bytes(32) + container[60:]
    return hmac.new(mac_key, zeroed, "sha256").digest()


def write(key_hex, path, layout_path):
    aes_key, mac_key = keys(key_hex)
    with open(layout_path, encoding="utf-8") as layout_file:
        layout = json.load(layout_file)
    body = bytearray(64)
    mods = []
    for mod in layout["mods"]:
        entries = []
        for item in mod["files"]:
            blob = seal(aes_key, bytes.fromhex(item["content_hex"]), item["path"].encode("utf-8"))
            entries.append({"path": item["path"], "size": len(blob), "offset": len(body),
                            "is_class": len(item["path"]) > 6 and item["path"].endswith(".class")})
            body += blob
        record = {"id": mod["id"], "name": mod.get("name", mod["id"]),
                  "version": mod.get("version", ""), "entries": entries}
        if mod.get("pack_sha256"):
            record["pack_sha256"] = mod["pack_sha256"]
        mods.append(record)
    # Spaced and unsorted on purpose: readers must not depend on either.
    index = json.dumps({"mods": mods, "format": 1}, ensure_ascii=False).encode("utf-8")
    index_offset = len(body)
    body += seal(aes_key, index, MAGIC)
    body[:64] = HEADER.pack(MAGIC, 1, 0, index_offset, len(index) + OVERHEAD, bytes(32), bytes(4))
    body[28:60] = mac(mac_key, bytes(body))
    with open(path, "wb") as out:
        out.write(body)


def read(key_hex, path):
    aes_key, mac_key = keys(key_hex)
    with open(path, "rb") as package:
        data = package.read()
    if len(data) < 64:
        sys.exit("short")
    magic, version, flags, index_offset, index_size, stored, _ = HEADER.unpack_from(data)
    if magic != MAGIC or version != 1:
        sys.exit("bad magic or version")
    if not hmac.compare_digest(mac(mac_key, data), stored):
        sys.exit("MAC mismatch")
    if index_offset + index_size > len(data) or index_size < OVERHEAD:
        sys.exit("index outside")
    manifest = json.loads(unseal(aes_key, data[index_offset:index_offset + index_size], MAGIC))
    for mod in manifest["mods"]:
        for entry in mod["entries"]:
            blob = data[entry["offset"]:entry["offset"] + entry["size"]]
            entry["content_hex"] = unseal(aes_key, blob, entry["path"].encode("utf-8")).hex()
    header = {"flags": flags, "index_offset": index_offset, "index_size": index_size, "size": len(data)}
    print(json.dumps({"header": header, "mods": manifest["mods"]}, sort_keys=True))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "read":
        read(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 5 and sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit(__doc__)
