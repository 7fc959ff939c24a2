// Requests to the socket server over plain system calls, so that the client
// adds as little as possible to what is measured. One thread per descriptor.
#pragma once

#include <string>
#include <vector>

#include "platform/bytes.h"

namespace qor::bench {

bool write_all(int fd, ByteView bytes);

// Reads one frame into `buffer`; false when the stream fails.
bool read_frame(int fd, Bytes& buffer);

// The frame that asks for the entry `path` of mod `mod_id`.
Bytes entry_request(const std::string& mod_id, const std::string& path);

// A connected socket at `path`, or -1 (with a line on standard error).
int connect_to(const std::string& path);

// Sends each request in turn and reads its reply; the seconds per request.
// `reply` holds the last reply.
double round_trips(int fd, const std::vector<Bytes>& requests, int count, Bytes& reply);

}  // namespace qor::bench
