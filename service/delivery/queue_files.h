// File work of the outbound queue: durable writes (temporary name, fsync,
// rename, folder fsync), the names of a queued message's files, and moving
// files into the failed folder also across file systems.
//
// Names inside the queue folder, for queue id ID:
//   "MTA" ID ".eml"       the message, waiting to be listed
//   ".MTA" ID ".eml"      the message, listed by the running process (hidden)
//   "MTA" ID ".xml"       its data file
//   ".MTA" ID ".*.tmp"    files being written; never valid after a crash
//
// Threads: free functions without shared state.
// Errors: results are errno values (0 on success); nothing throws except
// std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

struct TQueueNames {
  std::string message, hidden, data, messageTmp, dataTmp;
};

// `folder` ends with "/".
TQueueNames QueueNames(const std::string& folder, const std::string& id);
// The queue id of a message or data file name ("MTA" ID ".eml", ".MTA" ID
// ".eml", "MTA" ID ".xml"), "" for any other name.
std::string QueueIdOf(std::string_view fileName);

// Creates `path` exclusively (0600), writes `text`, fsyncs and closes it.
// A failed write removes the file.
int WriteNewFile(const std::string& path, std::string_view text);
// Replaces `path` durably through `path` + ".tmp" (the caller's lock keeps
// writers of the same file apart).
int ReplaceFile(const std::string& path, std::string_view text);
int FsyncFolder(const std::string& folder);
// rename(2) that refuses to replace an existing file.
int RenameNoReplace(const std::string& from, const std::string& to);
// Moves a file into another folder: rename, or on another file system copy,
// fsync and delete.
int MoveFile(const std::string& from, const std::string& to);
bool ReadWholeFile(const std::string& path, std::string& text);
// The start of a file, at most `limit` bytes.
std::string ReadFileHead(const std::string& path, size_t limit);
bool IsNoSpace(int error);
