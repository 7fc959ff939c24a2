/*
 * Measures the package figures, each beside a bare OpenSSL reference through measure_side_by_side.
 * Opening a package is set against one HMAC pass. Building a mod's zip is set against decrypting
 * and CRC-ing its entries. Merging eight packs in memory is set against copying their blobs and
 * one MAC pass. Merging eight file-backed packs into a cached archive file is set against a
 * piecewise file copy with a streaming MAC. A failed program run is recorded in the figure's note
 * and the measuring goes on.
 */
#include "bench/figures.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "bench/bare_openssl.h"
#include "bench/packages.h"
#include "bundle/format.h"
#include "bundle/merge.h"
#include "bundle/mod_zip.h"
#include "bundle/package_cache.h"
#include "bundle/reader.h"
#include "platform/unique_fd.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

namespace qor::bench {

namespace {

constexpr std::size_t MIB = 1024 * 1024;

Figure open_figure(int runs) {
  // 4,096 entries of 64 KiB: 256 MiB of blobs.
  const Bytes package = write_package({uniform_mod("big", 4096, 64 * 1024)});
  Figure figure{"opening a 256 MiB package from memory (MAC + index)",
                "one bare OpenSSL HMAC-SHA-256 pass over the same bytes", 0, 0, 1.15, ""};
  const auto program = [&] {
    // A fresh copy per run, made before the timing starts, since open_memory takes its buffer by
    // move.
    Bytes copy(package);
    bundle::Reader reader;
    bool ok = false;
    const double seconds = seconds_of([&] { ok = reader.open_memory(std::move(copy), session_key()); });
    if (!ok) figure.note = "open failed";
    return seconds;
  };
  const auto reference = [&] {
    crypto::Digest mac{};
    return seconds_of([&] { bare_hmac_sha256(derived_keys().hmac_key, package, mac); });
  };
  measure_side_by_side(runs, program, reference, figure);
  return figure;
}

// Entry sizes from 1 to 8 KiB, like the class files of a mod.
BenchMod zipped_mod() {
  BenchMod mod = uniform_mod("zipped", 1000, 0);
  // Sizes are 1024 + (i·7919) mod 7168, from 1 KiB up to 8191 bytes; e.g. i = 1 gives 1024 + 751 =
  // 1775.
  for (std::size_t i = 0; i < mod.sizes.size(); ++i) mod.sizes[i] = 1024 + (i * 7919) % (7 * 1024);
  return mod;
}

Figure mod_zip_figure(int runs) {
  bundle::Reader reader;
  // Opened once, outside the timing, so only building the zip is measured.
  reader.open_memory(write_package({zipped_mod()}), session_key());
  const bundle::Mod& mod = *reader.find_mod("zipped");
  Figure figure{"a mod archive of 1,000 entries (1-8 KiB)",
                "the entries' bare OpenSSL AES-256-GCM decryption + CRC-32", 0, 0, 1.3, ""};
  // Each run repeats the work 20 times and divides, so the result is per pass over the 1,000
  // entries while the timed span is longer.
  constexpr int REPEAT = 20;
  const auto program = [&] {
    return seconds_of([&] {
      for (int i = 0; i < REPEAT; ++i) {
        // A new buffer each round, so its allocation is part of what is timed.
        Bytes zip;
        bundle::build_mod_zip(reader, mod, zip);
      }
    }) / REPEAT;
  };
  const auto reference = [&] {
    Bytes plain;
    Bytes blob;
    return seconds_of([&] {
      for (int i = 0; i < REPEAT; ++i) {
        for (const bundle::Entry& entry : mod.entries) {
          // The buffers are only resized per entry. The blob is read from the package, and its
          // plaintext is the blob's size minus BLOB_OVERHEAD.
          blob.resize(entry.size);
          reader.read_at(entry.offset, entry.size, blob.data());
          plain.resize(entry.size - bundle::BLOB_OVERHEAD);
          // The entry's path is passed as the additional data.
          bare_gcm_open(derived_keys().aes_key, blob, as_bytes(entry.path), plain);
          ::crc32(0, plain.data(), static_cast<uInt>(plain.size()));
        }
      }
    }) / REPEAT;
  };
  measure_side_by_side(runs, program, reference, figure);
  return figure;
}

Figure merge_figure(int runs) {
  // Eight packs of 512 entries of 64 KiB: 256 MiB of blobs.
  std::vector<std::unique_ptr<bundle::Reader>> readers;
  std::vector<bundle::ModpackPart> parts;
  std::uint64_t total = 0;
  for (int p = 0; p < 8; ++p) {
    auto reader = std::make_unique<bundle::Reader>();
    reader->open_memory(write_package({uniform_mod("pack" + std::to_string(p), 512, 64 * 1024)}),
                        session_key());
    // Each part's name is 64 copies of one letter, 'a' for pack 0 through 'h' for pack 7.
    parts.push_back({std::string(64, static_cast<char>('a' + p)), reader.get()});
    // total is the sum of every pack's blob sizes; the reference allocates exactly this much.
    for (const auto& entry : reader->manifest().mods[0].entries) total += entry.size;
    readers.push_back(std::move(reader));
  }
  Figure figure{"merging packs that total 256 MiB (8 packs)",
                "copying the blobs into fresh memory + one bare OpenSSL MAC pass", 0, 0, 1.3, ""};
  const auto program = [&] {
    bundle::MergeOutcome outcome;
    Bytes archive;
    bool ok = false;
    const double seconds =
        seconds_of([&] { ok = bundle::merge_modpack(nullptr, parts, session_key(), archive, outcome); });
    if (!ok) figure.note = "merge failed";
    return seconds;
  };
  const auto reference = [&] {
    return seconds_of([&] {
      // Allocated inside the timing, as the program's archive is; new[] leaves the bytes
      // uninitialised, so only the copy writes them.
      std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[total]);
      std::size_t at = 0;
      for (const auto& reader : readers) {
        for (const auto& entry : reader->manifest().mods[0].entries) {
          // Blobs are laid end to end at the running offset.
          reader->read_at(entry.offset, entry.size, fresh.get() + at);
          at += entry.size;
        }
      }
      crypto::Digest mac{};
      bare_hmac_sha256(derived_keys().hmac_key, ByteView(fresh.get(), total), mac);
    });
  };
  measure_side_by_side(runs, program, reference, figure);
  return figure;
}

// The blobs of every pack, copied from their files into a new file a piece
// at a time, with one MAC pass over the bytes as they go.
void copy_and_mac(const std::vector<std::unique_ptr<bundle::Reader>>& packs, const std::filesystem::path& out_path) {
  platform::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  BareHmacStream mac(derived_keys().hmac_key);
  Bytes piece(MIB);
  std::uint64_t written = 0;
  for (const auto& pack : packs) {
    const auto& entries = pack->manifest().mods[0].entries;
    // Each pack's blobs are copied as one range, from the first entry's offset to the end of the
    // last entry.
    const std::uint64_t end = entries.back().offset + entries.back().size;
    for (std::uint64_t at = entries.front().offset; at < end;) {
      // Each piece is at most 1 MiB, and the last may be shorter; e.g. 3.5 MiB goes as 1, 1, 1 and
      // 0.5 MiB.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - at));
      pack->read_at(at, n, piece.data());
      mac.update(ByteView(piece).first(n));
      // Written at the running output offset, so each pack's bytes follow the previous pack's.
      platform::write_all_at(out.get(), written, ByteView(piece).first(n));
      written += n;
      at += n;
    }
  }
  crypto::Digest digest{};
  mac.finish(digest);
}

Figure merge_file_figure(int runs) {
  // Eight packs of 256 entries of 512 KiB, each in its own file: 1 GiB of
  // blobs, merged into the archive's file in the package cache.
  const test::TempDir dir(std::filesystem::path("/var/tmp"));
  // HOME points into the temporary directory before the cache below is made, for as long as this
  // function runs.
  const test::ScopedEnv home("HOME", dir.path().string());
  std::vector<std::unique_ptr<bundle::Reader>> readers;
  std::vector<bundle::ModpackPart> parts;
  for (int p = 0; p < 8; ++p) {
    const std::filesystem::path file = dir / ("pack" + std::to_string(p));
    // 256 entries of 512 KiB make 128 MiB per pack, so the eight packs total 1 GiB.
    test::write_file(file, as_text(write_package({uniform_mod("pack" + std::to_string(p), 256, 512 * 1024)})));
    auto reader = std::make_unique<bundle::Reader>();
    // A pack that does not open is reported on standard error, but is still added.
    if (!reader->open(file, session_key())) std::fprintf(stderr, "bench: pack %d does not open\n", p);
    parts.push_back({std::string(64, static_cast<char>('a' + p)), reader.get()});
    readers.push_back(std::move(reader));
  }
  bundle::PackageCache cache("bench");
  Figure figure{"merging 8 packs of 1 GiB in total, from their files into the archive's file",
                "copying the same blobs file to file + one bare OpenSSL MAC pass as they go", 0, 0, 1.3, ""};
  const auto program = [&] {
    // A freshly staged archive per run, discarded afterwards so runs do not pile up files in the
    // cache.
    bundle::PackageFile archive = cache.stage_archive();
    bundle::MergeOutcome outcome;
    bool ok = false;
    const double seconds =
        seconds_of([&] { ok = bundle::merge_modpack(nullptr, parts, session_key(), archive, outcome); });
    // An archive that ended up in memory also counts as a failure, because this figure measures
    // merging into a file.
    if (!ok || archive.in_memory()) figure.note = "merge into a file failed";
    cache.discard(archive);
    return seconds;
  };
  const auto reference = [&] {
    const double seconds = seconds_of([&] { copy_and_mac(readers, dir / "copy"); });
    // The copy is removed outside the timing.
    std::filesystem::remove(dir / "copy");
    return seconds;
  };
  measure_side_by_side(runs, program, reference, figure);
  return figure;
}

}  // namespace

void package_figures(int runs, std::vector<Figure>& figures) {
  // The four figures are made in this order, and each is passed to progress as soon as it is
  // measured.
  for (const auto& make : {open_figure, mod_zip_figure, merge_figure, merge_file_figure}) {
    figures.push_back(make(runs));
    progress(figures.back());
  }
}

}  // namespace qor::bench
