// Checks and byte buffers shared by the capture command and its container
// writers. Every failure is thrown as a std::runtime_error carrying one
// English message; the capture command prints it. Any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/bytes.h"

namespace qor::capture {

// No buffer that the capture subsystem reads or builds may exceed this.
constexpr std::uint64_t MAX_BUFFER = 64 * 1024 * 1024;

// Throws std::runtime_error(message) when `condition` is false.
void require(bool condition, std::string_view message);

// `width` bytes (1 to 8) holding `value` big-endian; throws "Integer overflow"
// when the value does not fit.
Bytes integer(std::uint64_t value, std::size_t width);

// Appends `source` to `destination`. Throws "Metadata exceeds limit", leaving
// `destination` unchanged, when the result would exceed MAX_BUFFER.
void append(Bytes& destination, ByteView source);

// A copy of `length` bytes at `offset`; throws "Invalid metadata range" when the
// range is not inside `buffer`.
Bytes slice(ByteView buffer, std::uint64_t offset, std::uint64_t length);

// `offset` moved by `delta`; throws "Offset overflow" when it leaves the range
// of a file offset.
std::uint64_t moved_by(std::uint64_t offset, std::int64_t delta);

// The unsigned big-endian value of up to 8 bytes.
std::uint64_t big_endian(ByteView bytes);

}  // namespace qor::capture
