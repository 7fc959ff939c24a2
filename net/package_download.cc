/*
 * Streams one package GET into a PackageFile. When the file already holds part of a package of
 * known size, it asks with a Range header for only the missing tail. fetch_package first decides
 * whether the held bytes are kept and sets the client's body limit. It then hands get_streamed a
 * BodySink: begin judges the answer's status and head before any body byte arrives, and write
 * appends only the bodies begin marked as the package's. A 206 is accepted only when its parsed
 * Content-Range starts at the held count and names the expected size as its total.
 */
#include "net/package_download.h"

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "bundle/format.h"
#include "platform/log.h"

namespace qor::net {

namespace {

// The trailing space is part of the unit, so the first digit must follow the prefix directly.
constexpr std::string_view RANGE_UNIT = "bytes ";

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};

// Reads a decimal number off the front of `text`.
bool take_number(std::string_view& text, std::uint64_t& value) {
  // For an unsigned value from_chars accepts no sign and no leading space, and it reports a number
  // too large for 64 bits as an error; each of these makes the parse fail.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// "bytes FIRST-LAST/TOTAL" with FIRST <= LAST < TOTAL.
std::optional<ContentRange> parse_content_range(std::string_view value) {
  ContentRange range;
  if (!value.starts_with(RANGE_UNIT)) return std::nullopt;
  value.remove_prefix(RANGE_UNIT.size());
  if (!take_number(value, range.first) || !value.starts_with('-')) return std::nullopt;
  value.remove_prefix(1);
  if (!take_number(value, range.last) || !value.starts_with('/')) return std::nullopt;
  value.remove_prefix(1);
  if (!take_number(value, range.total) || !value.empty()) return std::nullopt;
  // Example: "bytes 400-999/1000" passes, while "bytes 400-1000/1000" fails because the last byte
  // must lie inside the total.
  if (range.first > range.last || range.last >= range.total) return std::nullopt;
  return range;
}

// True when a 206 carries on from the `held` bytes of a package of
// `expected_size`; logs why not.
bool continues(const AnswerHead& head, std::uint64_t held, std::uint64_t expected_size) {
  // With nothing held, no Range header was sent, so a partial answer cannot belong to this
  // request.
  if (held == 0) {
    platform::log_line("descarga: respuesta 206 a una petición sin rango");
    return false;
  }
  const std::optional<ContentRange> range = parse_content_range(head.content_range);
  // Only the start and the total are compared. With 400 held of 1000, "bytes 400-999/1000"
  // continues, but "bytes 0-999/1000" or "bytes 400-999/2000" does not.
  if (!range || range->first != held || range->total != expected_size) {
    platform::log_line("descarga: Content-Range \"" + head.content_range + "\" no sigue a los " +
                       std::to_string(held) + " bytes ya bajados de " + std::to_string(expected_size));
    return false;
  }
  return true;
}

}  // namespace

bool fetch_package(HttpClient& client, std::string_view path, std::uint64_t expected_size,
                   bundle::PackageFile& target, HttpResponse& response) {
  // A held part is kept only when the size is known and larger. With 400 held of 1000, it stays.
  // With 1000 or 1200 held of 1000, or anything held when the size is 0, it is cleared first.
  if (target.size() > 0 && (expected_size == 0 || target.size() >= expected_size) && !target.clear()) return false;
  const std::uint64_t held = target.size();
  const std::uint64_t limit = expected_size != 0 ? expected_size : bundle::MAX_PACKAGE_BYTES;
  client.set_limits({.deadline_ms = 0, .max_body_bytes = limit});
  std::vector<HttpHeader> headers = {{"Accept", "application/octet-stream"}};
  // An open-ended range that starts at the first byte not yet held.
  if (held > 0) headers.push_back({"Range", "bytes=" + std::to_string(held) + "-"});
  bool keep = false;  // the answer's body belongs to the package
  BodySink sink{
      .begin = [&](const AnswerHead& head) -> std::optional<std::uint64_t> {
        // Other statuses still stream their body through write, which then drops it.
        keep = head.status == 200 || head.status == 206;
        // A continuing answer may bring at most what is missing: with 1000 expected and 400 held,
        // that is 600 bytes.
        if (head.status == 206) return continues(head, held, expected_size) ? std::optional(limit - held) : std::nullopt;
        // A whole package replaces the held part; a range past what the
        // server has means the held part is not the start of its package.
        if ((head.status == 200 || head.status == 416) && held > 0 && !target.clear()) return std::nullopt;
        return limit;
      },
      .write = [&](ByteView piece) { return !keep || target.append(piece); },
  };
  return client.get_streamed(path, headers, sink, response);
}

// These are the same statuses for which begin sets keep.
bool fetched_body(const HttpResponse& response) { return response.status == 200 || response.status == 206; }

bool starts_with_magic(const bundle::PackageFile& target) {
  // A zero-filled buffer of the magic's size is read from offset 0; a failed read gives false.
  std::array<std::uint8_t, bundle::MAGIC_TEXT_SIZE> start{};
  return target.read_at(0, start) && bundle::looks_like_package(start);
}

}  // namespace qor::net
