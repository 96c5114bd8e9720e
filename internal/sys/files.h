// Files and directories: creating a directory with its parents, reading a
// regular file whole, replacing a file atomically, and cleaning paths.
#pragma once

#include <string>
#include <string_view>

namespace sys {

// Creates each missing element of `path` with mode 0755 (narrowed by the
// umask). True when `path` is a directory afterwards.
bool MakeDirectories(const std::string& path);

// Reads the whole of a regular file into *content. Anything else (a
// directory, a FIFO, a device) is refused; opening does not block on a FIFO
// without a writer.
bool ReadRegularFile(const std::string& path, std::string* content);

// Replaces `path` with `data` (mode 0644 for a new file) through
// "PATH.tmp-PID" in the same directory, flushed to disk before it is renamed
// over the old one: a crash or a full disk leaves either the old content or
// the new, never a part. The temporary is removed when a step fails.
bool ReplaceFile(const std::string& path, std::string_view data);

// Lexical cleaning: no repeated "/", no "." elements, ".." removes the
// element before it, no trailing "/"; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace sys
