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

// Replaces the file with `content`, readable by its owner only: temporary
// file, fsync, rename, so a reader sees the old or the new content.
Error WritePrivateFile(const std::string& path, std::string_view content);

// Creates the directory (0700) unless it exists.
Error MakePrivateDir(const std::string& path);

}  // namespace hallorn
