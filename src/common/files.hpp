// Whole-file reads and private writes, with errors worded as the device's
// tools word them ("open /etc/x: no such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hallorn {

// The file's bytes; on failure the error, and its errno in `err_no` when
// given.
Result<std::string> ReadWholeFile(const std::string& path,
                                  int* err_no = nullptr);

// Replaces the file with `content`, readable by its owner only: a
// temporary beside it ("<name>.tmp-" and six random characters, mode 0600),
// fsync, rename, fsync of the directory. A reader sees the old or the new
// content; a writer killed midway leaves at most the temporary.
Error WritePrivateFile(const std::string& path, std::string_view content);

// Removes the temporaries that writers of `path` killed midway left beside
// it, including the fixed "<name>.tmp" of earlier versions. Only for a
// moment when no other writer of `path` runs (start-up).
Error RemoveStaleTemporaries(const std::string& path);

// Renames `from` over `to` and makes the rename durable (fsync of the
// directory), as WritePrivateFile does for its temporary.
Error RenameFile(const std::string& from, const std::string& to);

// Creates the directory (0700) unless it exists.
Error MakePrivateDir(const std::string& path);

}  // namespace hallorn
