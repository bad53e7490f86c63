// Where the message model may write files, and the path rules it applies.
//
// The model writes only below folders it is told about: spill files of large
// bodies, extracted attachments and copies of the scan buffer go to TmpPath;
// SaveToFile writes below TmpPath or one of SavePaths (the quarantine, queue,
// failed and history folders, the configuration's bug-report folder, as the
// engine chooses). The engine fills the folders from TCVConfig at start and
// after the configuration changed; until then TmpPath is the system's
// temporary folder and nothing else is writable.
//
// Threads: SetMsgFolders and MsgFolders may be called from any thread; a
// caller gets a snapshot that a later SetMsgFolders does not change.
// Errors: file operations of the model raise EMsgFile; the helpers here never
// throw except std::bad_alloc.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A file of the message model could not be opened, created, read or written,
// or a path lies outside the folders the model may write to.
class EMsgFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TMsgFolders {
  std::string TmpPath;                 // ends with "/"
  std::vector<std::string> SavePaths;  // each ends with "/"
};

void SetMsgFolders(TMsgFolders aFolders);
std::shared_ptr<const TMsgFolders> MsgFolders();

// Makes a path that a caller gave (a script, a queue) safe to create: every
// byte below 0x20 and each of  " * : < > ? | \  becomes "_"; "/" stays the
// folder separator.
std::string CleanSavePath(std::string_view aPath);

// `aPath` names a file strictly inside `aFolder` (or one of its subfolders)
// once both are made absolute and "." and ".." are resolved.
bool IsInsideFolder(std::string_view aPath, std::string_view aFolder);

// The extension of a file name taken from a message (an attachment's
// "filename"), with its dot: folders are stripped ("/" and "\" both count),
// bytes other than letters, digits, "-" and "_" become "_", and it is cut to
// 32 characters. Empty when the name has no extension.
std::string SafeFileExtension(std::string_view aFilename);

// Creates a new file for reading and writing (0600, close-on-exec) at aBase + aSuffix, or,
// when that name is taken, at aBase + "-1" + aSuffix, aBase + "-2" + aSuffix
// and so on. Returns the descriptor and stores the path; raises EMsgFile.
int CreateUniqueFile(const std::string& aBase, const std::string& aSuffix, std::string& aPath);

// Writes all of `aData` to `aFd`; raises EMsgFile naming `aPath`.
void WriteAll(int aFd, std::string_view aData, const std::string& aPath);

// Text of errno for error messages.
std::string ErrnoText(int aErrno);
