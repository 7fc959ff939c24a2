// Replacing a file whole, so that a reader finds either the old content or
// the new and never a part of it: the new bytes go into a temporary file
// beside the final name, are synced to disk and the file is then renamed
// over that name. Stateless; any thread, but two writers of one name must
// not overlap (they would share its temporary name).
#pragma once

#include <filesystem>

#include "platform/bytes.h"
#include "platform/unique_fd.h"

namespace qor::platform {

enum class FileAccess {
  owner_only,  // 0600
  umask,       // 0666 less the process umask, as other tools create files
};

// Creates `path` empty, open for reading and writing. Whatever was at the
// name (a stale file, a planted link) is removed first, and the create is
// exclusive and does not follow links, so it fails rather than write through
// a link that appears in between. On failure an invalid descriptor, with
// errno set.
UniqueFd create_fresh_file(const std::filesystem::path& path, FileAccess access);

// Syncs `fd`, the open and finished file at `temporary`, to disk and renames
// it to `path`. The rename replaces whatever is at `path`, a link included,
// without following it. False with errno set; `temporary` then stays.
bool sync_and_rename(int fd, const std::filesystem::path& temporary, const std::filesystem::path& path);

// `bytes` into `path` through `path` + ".tmp": create_fresh_file, every byte
// written, sync_and_rename. False with errno set; the temporary is then
// removed and `path` keeps what it held.
bool replace_file(const std::filesystem::path& path, ByteView bytes, FileAccess access);

}  // namespace qor::platform
