// Reading a stored session history file for the pages: the document with
// its three elements, and the texts of one message entry as a page shows
// them.
//
// Thread-safety: plain functions; a file may be replaced while it is read
// (it is renamed into place, so the reader sees one whole version).
// Errors: none raised; a file that is missing, too large or not a session
// record gives false.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

// Loads the history file at `path` into `doc`: true when it is a "session"
// document with "info", "msgs" and "log".
bool LoadSessionFile(const std::string& path, pugi::xml_document& doc);

// The texts of an "m" entry, page-safe.
struct TEntryTexts {
  std::string from, to, subject;
  int64_t size = 0;
};
TEntryTexts EntryTexts(pugi::xml_node entry, int64_t maxSubj);

// Sets the attributes `values` (name, text) of the "m" entry whose "qid" is
// `qid` in the history file at `path`: the file is read afresh, changed and
// written back whole (readers see the old or the new file), all under one
// process-wide lock, so two changes of one file never undo each other.
// False when the file does not load, has no such entry or cannot be written.
bool UpdateMessageEntry(const std::string& path, const std::string& qid,
                        const std::vector<std::pair<std::string, std::string>>& values);
