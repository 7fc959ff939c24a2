// One package request streamed into a PackageFile, continuing what the file
// already holds. The single package and each pack of a modpack come this way.
//
//   GET <path>   Accept: application/octet-stream
//                Range: bytes=K-      when the file holds K bytes already
//   200                                the whole package; what was held goes
//   206 Content-Range: bytes K-L/SIZE  the rest, appended
//   416 (to a range)                   the held bytes are of no use: dropped
//   anything else                      the held bytes stay; the body is not kept
//
// Runs on the calling thread; touches only its arguments.
#pragma once

#include <cstdint>
#include <string_view>

#include "bundle/package_file.h"
#include "net/http_client.h"

namespace qor::net {

// Fetches `path` into `target`, asking only for the rest when `target`
// holds part of the package already (0 < K < expected_size). `expected_size`
// is the announced size (0: unknown; a held part is then dropped first).
// Sets the client's limits: no deadline, and no more body than the package's
// missing part. True when the transfer completed at the HTTP level, with
// response.status holding the final status; false (logged) on a transport
// failure, a body over the limit, a 206 that does not continue the held
// bytes, a full memory, or a stop request. `target` keeps whatever arrived.
bool fetch_package(HttpClient& client, std::string_view path, std::uint64_t expected_size,
                   bundle::PackageFile& target, HttpResponse& response);

// True when the status is one fetch_package() kept a body for.
bool fetched_body(const HttpResponse& response);

// True when `target` begins with the package magic.
bool starts_with_magic(const bundle::PackageFile& target);

}  // namespace qor::net
