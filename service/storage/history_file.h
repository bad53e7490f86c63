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
