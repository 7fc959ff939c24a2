#!/usr/bin/env python3
"""The modpack and the sign-in answers of tools/release_check.sh.

  release_check_modpack.py packs --qorpkg QORPKG --work WORK --key HEX
      packs the demo's three mods (one a compiled class) and a large mod of
      random bytes, "big", into WORK/backend/packs/ with the given package
      tool; writes the offer's mod objects to WORK/offer.json and big's
      content to WORK/big.bin
  release_check_modpack.py script --backend DIR --offer FILE --key HEX [--pack-base URL]
      writes DIR/script.json for the stand-in backend: the sign-in answers
      "still preparing" once, then the session and the modpack. The backend
      serves the packs itself, or, with --pack-base, redirects each pack's
      request to that base (a web server of their own), as a backend whose
      packs live on a content server does: the offer may only name the
      backend's own host.
"""

import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo"))
import demo  # noqa: E402

AUTH_ROUTE = "POST /api/vivivada/auth"
# Large enough that a download at a limited rate can be cut part way.
BIG_SIZE = 6 << 20


def make_big(work, qorpkg, key_hex):
    folder = os.path.join(work, "mods", "big")
    os.makedirs(os.path.join(folder, "big"), exist_ok=True)
    content = os.urandom(BIG_SIZE)
    for path in (os.path.join(folder, "big", "blob.bin"), os.path.join(work, "big.bin")):
        with open(path, "wb") as out:
            out.write(content)
    pack = os.path.join(work, "backend", "packs", "big.qormodpkg")
    subprocess.run([qorpkg, "build", "--key", key_hex, "--out", pack, "--id", "big", "--name", "Big",
                    "--version", "1.0.0", folder], check=True)
    return demo.pack_offer("big", "Big", pack)


def packs(args):
    offer = demo.make_mods(args.work, args.qorpkg, args.key)
    offer.append(make_big(args.work, args.qorpkg, args.key))
    with open(os.path.join(args.work, "offer.json"), "w") as out:
        json.dump(offer, out, indent=1)


def script(args):
    with open(args.offer) as f:
        mods = json.load(f)
    routes = {}
    for mod in mods:
        if args.pack_base:
            answer = {"status": 302, "headers": {"Location": args.pack_base.rstrip("/") + mod["url"]}}
        else:
            answer = {"file": "packs/" + os.path.basename(mod["url"])}
        routes["GET " + mod["url"]] = [answer]
    session = {"session_id": "check-session", "session_key": args.key, "bundle_url": "/api/vivivada/bundle",
               "modpack": {"modpack_id": "check-modpack", "mods": mods}}
    routes[AUTH_ROUTE] = [{"status": 202, "json": {"retry_after_ms": 200}}, {"json": session}]
    path = os.path.join(args.backend, "script.json")
    with open(path + ".tmp", "w") as out:
        json.dump({"routes": routes}, out)
    os.replace(path + ".tmp", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    making = commands.add_parser("packs")
    making.add_argument("--qorpkg", required=True)
    making.add_argument("--work", required=True)
    making.add_argument("--key", required=True)
    scripting = commands.add_parser("script")
    scripting.add_argument("--backend", required=True)
    scripting.add_argument("--offer", required=True)
    scripting.add_argument("--key", required=True)
    scripting.add_argument("--pack-base")
    args = parser.parse_args()
    {"packs": packs, "script": script}[args.command](args)


if __name__ == "__main__":
    main()
