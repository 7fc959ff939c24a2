#!/usr/bin/env python3
"""The main job on one machine: a launcher starts the sidecar beside the game.

1. Makes a small modpack from real content: three mods, one of them a Java
   class compiled here with javac plus a resource file, each packed with the
   package tool (qorpkg) under a fresh session key.
2. Starts the stand-in backend on loopback with a fresh test CA and offers the
   packs as a modpack.
3. Starts `rozididi_riverazuz --full` the way a launcher does and relays its
   status lines as they come.
4. Once the sidecar is ready, runs the reference Java loader: it loads and runs
   the mod's class through the socket, lists the manifest and fetches one mod
   as a ZIP archive; then it asks the sidecar to shut down.
5. Prints a summary. The second run starts from the local cache.

Usage: demo.py --build BUILD_DIR --loader QOR_LOADER_JAR --work WORK_DIR [--runs N]
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import threading
import time
import zipfile
import json

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BACKEND = os.path.join(ROOT, "tests", "backend", "backend.py")
AUTH_ROUTE = "POST /api/vivivada/auth"

HELLO_JAVA = """\
package demo;

import java.io.InputStream;
import java.nio.charset.StandardCharsets;

/** A mod class: the game never has it on its class path, only the sidecar serves it. */
public final class Hello {
    public static void main(String[] args) throws Exception {
        ClassLoader loader = Hello.class.getClassLoader();
        try (InputStream in = loader.getResourceAsStream("assets/hello/greeting.txt")) {
            String greeting = new String(in.readAllBytes(), StandardCharsets.UTF_8).strip();
            System.out.println(greeting + " (class " + Hello.class.getName() + " defined by "
                    + loader.getClass().getSimpleName() + ")");
        }
    }
}
"""

# id -> (display name, files); ".java" files are compiled, the rest copied.
MODS = {
    "hello": ("Hello Mod", {
        "demo/Hello.java": HELLO_JAVA,
        "assets/hello/greeting.txt": "Hello from a mod served over the sidecar's socket!\n",
    }),
    "worlds": ("Worlds", {
        "config/worlds.json": json.dumps({"seed": 4242, "biomes": ["forest", "desert", "tundra"]}, indent=2),
        "assets/worlds/lang/en_us.json": json.dumps({"worlds.title": "Extra worlds"}, indent=2),
    }),
    "sounds": ("Sounds", {
        "assets/sounds/sounds.json": json.dumps({"ambient.wind": {"sounds": ["wind1"]}}, indent=2),
        "assets/sounds/wind1.txt": "pretend this is an ogg file\n" * 64,
    }),
}


def say(text):
    print(text, flush=True)


def run(args, **kwargs):
    return subprocess.run(args, check=True, **kwargs)


def make_mods(work, qorpkg, key_hex):
    """Writes each mod's folder, compiles its Java sources, packs it; returns
    the modpack offer's mod objects."""
    offer = []
    for mod_id, (name, files) in MODS.items():
        folder = os.path.join(work, "mods", mod_id)
        shutil.rmtree(folder, ignore_errors=True)
        sources = []
        for path, text in files.items():
            target = os.path.join(work, "src", mod_id, path) if path.endswith(".java") else os.path.join(folder, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w", encoding="utf-8") as out:
                out.write(text)
            if path.endswith(".java"):
                sources.append(target)
        if sources:
            run(["javac", "--release", "17", "-d", folder] + sources)
        pack = os.path.join(work, "backend", "packs", mod_id + ".qormodpkg")
        os.makedirs(os.path.dirname(pack), exist_ok=True)
        run([qorpkg, "build", "--key", key_hex, "--out", pack,
             "--id", mod_id, "--name", name, "--version", "1.0.0", folder])
        offer.append(pack_offer(mod_id, name, pack))
        say("  packed mod %-7s -> %s (%d bytes)" % (mod_id, os.path.relpath(pack, work), offer[-1]["pack_size"]))
    return offer


def pack_offer(mod_id, name, pack):
    """The modpack offer's object for the pack file `pack`, served at /packs/."""
    with open(pack, "rb") as f:
        data = f.read()
    return {"id": mod_id, "name": name, "version": "1.0.0",
            "pack_sha256": hashlib.sha256(data).hexdigest(), "pack_size": len(data),
            "url": "/packs/" + mod_id + ".qormodpkg"}


class Backend:
    """The stand-in backend, running until this script ends."""

    def __init__(self, work):
        self.dir = os.path.join(work, "backend")
        self.process = subprocess.Popen([sys.executable, BACKEND, "--dir", self.dir],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline()
        if not ready.startswith("READY "):
            raise SystemExit("demo: the stand-in backend did not start (see %s/backend.log)" % self.dir)
        self.base_url = "https://localhost:%d" % json.loads(ready[6:])["https_port"]
        self.ca_file = os.path.join(self.dir, "ca.pem")

    def offer(self, key_hex, mods):
        """Scripts one sign-in: 'still preparing' once, then the session and the modpack."""
        session = {"session_id": "demo-session", "session_key": key_hex,
                   "bundle_url": "/api/vivivada/bundle",
                   "modpack": {"modpack_id": "demo-modpack", "mods": mods}}
        routes = {AUTH_ROUTE: [{"status": 202, "json": {"retry_after_ms": 300}}, {"json": session}]}
        for mod in mods:
            routes["GET " + mod["url"]] = [{"file": "packs/" + mod["id"] + ".qormodpkg"}]
        with open(os.path.join(self.dir, "script.json"), "w") as out:
            json.dump({"routes": routes}, out)

    def requests(self):
        with open(os.path.join(self.dir, "requests.jsonl")) as f:
            return [json.loads(line) for line in f]

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


class Sidecar:
    """rozididi_riverazuz --full, started as a launcher starts it."""

    def __init__(self, build, backend, home, pipe_name):
        env = dict(os.environ, HOME=home, SSL_CERT_FILE=backend.ca_file, QOR_MOJANG_BEARER="demo-player-token")
        self.started = time.monotonic()
        self.phases = []  # (phase, seconds since start)
        self.ready = threading.Event()
        self.process = subprocess.Popen(
            [os.path.join(build, "app", "rozididi_riverazuz"), "--full", "--pipe-name", pipe_name,
             "--instance-id", "demo-instance", "--api-base", backend.base_url],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._relay_status, daemon=True).start()
        threading.Thread(target=self._relay_log, daemon=True).start()

    def _relay_status(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            elapsed = time.monotonic() - self.started
            say("  launcher <- %-45s (+%.2f s)" % (line, elapsed))
            if line.startswith("VIVIVADA_PHASE "):
                self.phases.append((line.split(" ", 1)[1], elapsed))
            if line.startswith("VUZIVOZA_ZIDAZ "):
                self.phases.append(("ready", elapsed))
                self.ready.set()

    def _relay_log(self):
        for line in self.process.stderr:
            say("  sidecar log: " + line.rstrip("\n"))

    def wait(self, timeout):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise SystemExit("demo: the sidecar did not stop")


def loader(jar, pipe_name, *command):
    say("  loader $ java -jar qor-loader.jar %s %s" % (pipe_name, " ".join(command)))
    result = subprocess.run(["java", "-jar", jar, pipe_name] + list(command), text=True,
                            capture_output=True, timeout=60)
    for line in (result.stdout + result.stderr).splitlines():
        say("    " + line)
    if result.returncode != 0:
        raise SystemExit("demo: the loader failed (exit %d)" % result.returncode)


def phase_durations(phases):
    """Each phase's length: from its first line to the next different phase."""
    durations, order = {}, []
    for index, (phase, start) in enumerate(phases[:-1]):
        end = next((t for p, t in phases[index + 1:] if p != phase), start)
        if phase not in durations:
            order.append(phase)
            durations[phase] = end - start
    return ", ".join("%s %.2f s" % (p, durations[p]) for p in order)


def one_run(number, args, backend, key_hex, mods):
    say("\n== run %d: the launcher starts the sidecar" % number)
    backend.offer(key_hex, mods)
    seen = len(backend.requests())
    pipe_name = "rozididi-demo-%d" % os.getpid()
    sidecar = Sidecar(args.build, backend, os.path.join(args.work, "home"), pipe_name)
    if not sidecar.ready.wait(timeout=60):
        sidecar.process.kill()
        raise SystemExit("demo: the sidecar never became ready")

    say("\n  the game's loader connects to /tmp/%s.sock" % pipe_name)
    loader(args.loader, pipe_name, "run", "hello", "demo.Hello")
    loader(args.loader, pipe_name, "manifest")
    archive = os.path.join(args.work, "hello.zip")
    loader(args.loader, pipe_name, "archive", "hello", archive)
    with zipfile.ZipFile(archive) as zf:
        bad = zf.testzip()
        say("    hello.zip: %s, %s" % ("members intact" if bad is None else "corrupt member " + bad,
                                       ", ".join(zf.namelist())))
    loader(args.loader, pipe_name, "shutdown")
    status = sidecar.wait(timeout=15)
    if status != 0:
        raise SystemExit("demo: the sidecar exited with status %d" % status)

    downloads = [r["path"] for r in backend.requests()[seen:] if r["path"].startswith("/packs/")]
    cached = "cache-read" in [p for p, _ in sidecar.phases] or not downloads
    say("\n  summary of run %d: exit %d; %s; %s" % (
        number, status,
        "packs downloaded: " + ", ".join(os.path.basename(d) for d in downloads) if downloads
        else "no pack downloaded",
        "started from the local cache" if cached else "nothing came from the cache"))
    say("  phases: " + phase_durations(sidecar.phases))
    return downloads


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--loader", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=2)
    args = parser.parse_args()
    args.build, args.work = os.path.abspath(args.build), os.path.abspath(args.work)
    # javac, java and the backend print and read text in the locale they are
    # given: the same one whatever the caller's, and no translated messages.
    os.environ["LC_ALL"] = "C.UTF-8"
    os.environ.pop("LANGUAGE", None)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    say("== a modpack of %d mods, packed under a fresh session key" % len(MODS))
    key_hex = os.urandom(32).hex()
    mods = make_mods(args.work, os.path.join(args.build, "tools", "qorpkg"), key_hex)
    backend = Backend(args.work)
    say("  stand-in backend at %s (CA %s)" % (backend.base_url, os.path.relpath(backend.ca_file, args.work)))
    try:
        runs = [one_run(n, args, backend, key_hex, mods) for n in range(1, args.runs + 1)]
    finally:
        backend.stop()
    if len(runs) > 1 and any(runs[1:]):
        raise SystemExit("demo: a later run downloaded packs again")
    cache = os.path.join(args.work, "home", ".corvalinclient", "vaskor-bundle-cache", "demo-instance")
    say("\n== done. The merged archive is cached at %s" % os.path.join(cache, "modpack.qormodpkg"))


if __name__ == "__main__":
    main()
