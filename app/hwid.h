// The machine identifier sent to the backend: a SHA-256 of the machine's
// identity text with a fixed label appended. The identity comes from the
// system's machine-id files, else from a per-user identifier file that is made
// once ($HOME/.corvalinclient/hwid, directory 0700, file 0600, 32 lowercase
// hexadecimal characters), else from a random value that changes every run.
// One thread at a time (the main thread).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

using Hwid = std::array<std::uint8_t, 32>;

// Appended to the identity before hashing. Changing it changes every
// machine's identifier as the backend sees it.
inline constexpr std::string_view HWID_LABEL = "corvalin-hwid-v1";
static_assert(HWID_LABEL.size() == 16);

inline constexpr std::array<const char*, 2> MACHINE_ID_FILES = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// Never fails: when no identity at all can be had (not even a random one) it
// logs one line and returns 32 zero bytes.
Hwid compute_hwid();
// The same, trying `machine_id_files` in order instead of MACHINE_ID_FILES.
Hwid compute_hwid(std::span<const char* const> machine_id_files);

// The file's first line without its trailing spaces, tabs and CRs; empty when
// the file cannot be opened.
std::string read_first_line(const std::string& path);
