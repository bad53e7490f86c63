// Durable whole-file writes for the stores: a reader sees the old file or
// the new one, never half of it, and a file reported written survives a
// crash.
//
// Thread-safety: plain functions; two writers of one path each use their own
// temporary name. Errors: returned as errno values (0 = done), never thrown.
#pragma once

#include <string>
#include <string_view>

// Creates the folder of `path` (everything up to its last "/") and the ones
// above it when missing.
int MakeFolderOf(const std::string& path);

// Writes `text` under a temporary name beside `path` (every write checked),
// fsyncs it (with `sync`), renames it over `path` and fsyncs the folder (with
// `sync`). On failure the temporary file is removed and `path` is untouched.
// Without `sync` a reader still sees the old or the new file, never half of
// one, but a crash may lose the file.
int WriteFileDurably(const std::string& path, std::string_view text, bool sync = true);

// The whole file, when it is not larger than `limit` bytes.
bool ReadSmallFile(const std::string& path, size_t limit, std::string& text);
