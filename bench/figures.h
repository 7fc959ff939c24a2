// The measured figures, one function per group; each appends its rows.
// One thread (the serving figures start the socket server's own thread).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bench/timing.h"

namespace qor::bench {

// Opening a 256 MiB package; a mod archive of 1,000 entries; merging packs
// that total 256 MiB in memory, and packs of 1 GiB from files into a file.
void package_figures(int runs, std::vector<Figure>& figures);

// 1 KiB entries from 2, 4 and 8 clients at once against one client, and
// beside a client fetching 1 MiB entries, on every CPU; then, pinning the
// whole process to one CPU, entries of 1 KiB, 64 KiB and 1 MiB over the real
// socket, read from the package's file, and a package of 50,000 entries
// against one of 100.
void serve_figures(int runs, std::vector<Figure>& figures);

// "--full" started from the package cache against the stand-in backend:
// the whole start with a 1 GiB package, what a 256 MiB package adds to a
// start, and the fixed cost of a start.
void start_figures(int runs, std::vector<Figure>& figures);

// The release's binary (`release_binary`, made by tools/release.sh) against
// the development build, both "--full" from one package cache: the start
// with a 256 MiB package, and 1 KiB and 1 MiB entries served over the socket.
void release_figures(int runs, const std::string& release_binary, std::vector<Figure>& figures);

// Tagging 2 GiB MP4 (movie box last and first) and Matroska recordings built
// in `scratch`, which is emptied afterwards.
void capture_figures(int runs, const std::filesystem::path& scratch, std::vector<Figure>& figures);

}  // namespace qor::bench
