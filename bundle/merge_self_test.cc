/*
 * Runs an in-memory end-to-end check of modpack merging. It builds four one-mod packs with one
 * fixed session key, merges three of them from scratch, then merges incrementally on top of that
 * result, reuses resident packs only, and finally checks that a flipped bit or another key is
 * refused. The steps share one Run and must run in order, because each step opens readers or keeps
 * archives that later steps use.
 */
#include "bundle/merge_self_test.h"

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "bundle/derived_keys.h"
#include "bundle/merge.h"
#include "bundle/package_builder.h"
#include "bundle/reader.h"
#include "bundle/writer.h"
#include "crypto/random.h"

namespace qor::bundle {

namespace {

struct TestFile {
  std::string path;
  std::string content;
};

using crypto::SessionKey;

// Any fixed value serves; built at run time from its index.
SessionKey test_session_key() {
  // The key is computed from each byte's index.
  SessionKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(0x5a ^ (i * 7));
  return key;
}

// These are 64-character pack identities. PACK_B2 marks the changed mod-b pack, and PACK_MISSING
// is never built.
const std::string PACK_A(64, 'a');
const std::string PACK_B(64, 'b');
const std::string PACK_B2(64, '2');
const std::string PACK_C(64, 'c');
const std::string PACK_MISSING(64, 'e');

const TestFile A1{"net/a/Main.class", std::string(5000, 'A')};
const TestFile A2{"assets/a/lang.json", R"({"a":1})"};
// B1 and B2 share a path but differ in content, so a read shows which version survived.
const TestFile B1{"b/Core.class", std::string(3000, 'B')};
const TestFile B2{"b/Core.class", std::string(3500, 'Z')};
const TestFile C1{"c/One.class", "c1"};
const TestFile C2{"c/Two.class", "c2"};
const TestFile C3{"assets/c/x.png", std::string(100, 'c')};

bool make_test_pack(const DerivedKeys& keys, const std::string& mod_id,
                    const std::vector<TestFile>& files, Bytes& out) {
  // Each pack holds one mod whose name equals its id, at version "1.0".
  PackageBuilder builder(keys);
  builder.add_mod(mod_id, mod_id, "1.0");
  for (const TestFile& file : files) {
    if (!builder.add_file(file.path, as_bytes(file.content))) return false;
  }
  return builder.finish(out);
}

// This decrypts the entry by mod and path and compares it byte for byte with the expected content.
bool entry_equals(const Reader& reader, const std::string& mod_id, const TestFile& file) {
  Bytes plain;
  return reader.read_entry_by_path(mod_id, file.path, plain) && as_text(plain) == file.content;
}

bool all_equal(const Reader& reader, const std::string& mod_id, const std::vector<TestFile>& files) {
  for (const TestFile& file : files) {
    if (!entry_equals(reader, mod_id, file)) return false;
  }
  return true;
}

bool has_pack(const Reader& reader, const std::string& mod_id, const std::string& pack) {
  const Mod* mod = reader.find_mod(mod_id);
  return mod != nullptr && mod->pack_sha256 == pack;
}

// The state the steps share; each step returns its failure reason, or
// nullptr to go on.
struct Run {
  SessionKey key = test_session_key();
  DerivedKeys keys;
  Bytes pack_a, pack_b, pack_b2, pack_c;
  // r1 is the reader of the from-scratch archive and becomes the resident archive of the
  // incremental step. r2 plays the same role for resident_only.
  std::unique_ptr<Reader> ra, rb, rb2, rc, r1, r2;
  Bytes incremental;  // the archive of the incremental merge
};

const char* prepare(Run& run) {
  if (!crypto::rng_init()) return "rng_init";
  if (!derive_keys(run.key, run.keys)) return "derive_keys";
  if (!make_test_pack(run.keys, "mod-a", {A1, A2}, run.pack_a) ||
      !make_test_pack(run.keys, "mod-b", {B1}, run.pack_b) ||
      !make_test_pack(run.keys, "mod-b", {B2}, run.pack_b2) ||
      !make_test_pack(run.keys, "mod-c", {C1, C2, C3}, run.pack_c)) {
    return "no se pudieron construir los paquetes de prueba";
  }
  run.ra = open_copy(run.pack_a, run.key);
  run.rb = open_copy(run.pack_b, run.key);
  run.rb2 = open_copy(run.pack_b2, run.key);
  run.rc = open_copy(run.pack_c, run.key);
  if (!run.ra || !run.rb || !run.rb2 || !run.rc) return "el Reader no abre un paquete por-mod de prueba";
  return nullptr;
}

const char* from_scratch(Run& run) {
  MergeOutcome out;
  Bytes archive;
  if (!merge_modpack(nullptr, {{PACK_A, run.ra.get()}, {PACK_B, run.rb.get()}, {PACK_C, run.rc.get()}},
                     run.key, archive, out)) {
    return "fusion desde cero fallo";
  }
  // Six entries: two in mod-a, one in mod-b and three in mod-c.
  if (out.unchanged || out.mods_total != 3 || out.entries_total != 6 || out.mods_reused != 0 ||
      out.mods_downloaded != 3) {
    return "fusion desde cero: cuentas erroneas";
  }
  run.r1 = open_copy(archive, run.key);
  if (!run.r1) return "el archivo unico no verifica (HMAC/indice)";
  const Reader& r1 = *run.r1;
  if (r1.manifest().mods.size() != 3) return "el archivo unico no tiene 3 mods";
  if (!has_pack(r1, "mod-a", PACK_A) || !has_pack(r1, "mod-c", PACK_C)) {
    return "el pack_sha256 no quedo anotado en el indice";
  }
  if (!all_equal(r1, "mod-a", {A1, A2}) || !all_equal(r1, "mod-b", {B1}) ||
      !all_equal(r1, "mod-c", {C1, C2, C3})) {
    return "el contenido descifrado del archivo unico no coincide";
  }
  return nullptr;
}

const char* incremental(Run& run) {
  MergeOutcome out;
  Bytes archive;
  // mod-a is reused from r1 under PACK_A, mod-b comes from the new pack, and mod-c is not listed,
  // so it must disappear.
  if (!merge_modpack(run.r1.get(), {{PACK_A, nullptr}, {PACK_B2, run.rb2.get()}}, run.key, archive, out)) {
    return "fusion con un mod cambiado fallo";
  }
  if (out.unchanged || out.mods_total != 2 || out.mods_reused != 1 || out.mods_downloaded != 1) {
    return "fusion incremental: cuentas erroneas";
  }
  run.incremental = archive;
  run.r2 = open_copy(archive, run.key);
  if (!run.r2) return "el archivo unico incremental no verifica";
  const Reader& r2 = *run.r2;
  if (!all_equal(r2, "mod-a", {A1, A2})) return "mod reutilizado: contenido distinto";
  // B1 must no longer be readable, because the same path now holds B2.
  if (!entry_equals(r2, "mod-b", B2) || entry_equals(r2, "mod-b", B1)) {
    return "mod cambiado: no quedo la version nueva";
  }
  if (r2.find_mod("mod-c") != nullptr) return "mod borrado: sigue en el archivo";
  if (!has_pack(r2, "mod-b", PACK_B2)) return "mod cambiado: pack_sha256 viejo";
  return nullptr;
}

const char* resident_only(Run& run) {
  MergeOutcome out;
  Bytes archive;
  // Both parts name packs that r2's mods carry, and every mod is taken once, so the result is
  // unchanged and the archive stays empty.
  if (!merge_modpack(run.r2.get(), {{PACK_A, nullptr}, {PACK_B2, nullptr}}, run.key, archive, out)) {
    return "fusion sin cambios fallo";
  }
  if (!out.unchanged || !archive.empty() || out.mods_total != 2) {
    return "sin cambios: deberia ser unchanged";
  }
  // Dropping mod-b leaves one of r2's two mods untaken, which forces a rewrite.
  if (!merge_modpack(run.r2.get(), {{PACK_A, nullptr}}, run.key, archive, out)) return "fusion quitando un mod fallo";
  if (out.unchanged || out.mods_total != 1) return "quitar un mod: deberia reescribir con 1 mod";
  // An unknown resident pack must make the merge fail. The failure is logged.
  if (merge_modpack(run.r2.get(), {{PACK_A, nullptr}, {PACK_MISSING, nullptr}}, run.key, archive, out)) {
    return "acepto un paquete residente inexistente";
  }
  return nullptr;
}

const char* refusals(Run& run) {
  Bytes tampered = run.incremental;
  // Flipping one bit in the middle of the archive must fail verification.
  tampered[tampered.size() / 2] ^= 0x01;
  if (open_copy(tampered, run.key)) return "un archivo manipulado verifico";
  SessionKey other = run.key;
  // Complementing the first byte gives a different key, which must also be refused.
  other.bytes[0] = static_cast<std::uint8_t>(~other.bytes[0]);
  if (open_copy(run.incremental, other)) return "verifico con otra key";
  return nullptr;
}

}  // namespace

bool merge_self_test(std::string& message) {
  Run run;
  // The first non-null reason stops the run, and later steps are skipped.
  for (const auto step : {prepare, from_scratch, incremental, resident_only, refusals}) {
    if (const char* reason = step(run)) {
      message = reason;
      return false;
    }
  }
  return true;
}

}  // namespace qor::bundle
