/*
 * Reads a session history file and changes it in place. A file is loaded only up to a size cap and
 * accepted only as a "session" root with "info", "msgs" and "log". EntryTexts turns one message
 * entry into page-safe texts. UpdateMessageEntry rewrites a whole file under a mutex shared by the
 * whole process.
 */
#include "service/storage/history_file.h"

#include <mutex>
#include <sstream>

#include "service/storage/store_files.h"
#include "service/storage/store_listing.h"

namespace {

// 64 MiB (67,108,864 bytes); a larger file is not loaded.
constexpr size_t kMaxFileBytes = size_t{64} << 20;
// The "to" text is shortened to this many characters, with dots, before it is made page-safe.
constexpr size_t kMaxTo = 128;

// A function-local static, so a single mutex serialises updates of every file, not just updates of
// the same file.
std::mutex& HistoryFileLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

bool LoadSessionFile(const std::string& path, pugi::xml_document& doc) {
  if (path.empty()) return false;
  std::string text;
  if (!ReadSmallFile(path, kMaxFileBytes, text)) return false;
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return false;
  }
  const pugi::xml_node root = doc.document_element();
  return std::string_view(root.name()) == "session" && root.child("info") && root.child("msgs") &&
         root.child("log");
}

TEntryTexts EntryTexts(pugi::xml_node entry, int64_t maxSubj) {
  TEntryTexts texts;
  const pugi::xml_node envelope = entry.child("envelope");
  texts.from = PageSafe(envelope.child("from").text().get());
  texts.to = PageSafe(CutWithDots(envelope.child("to").text().get(), kMaxTo));
  texts.subject = PageSafe(SubjectText(entry.child("subject").text().get(), maxSubj));
  texts.size = ParseInt(entry.attribute("size").value());
  return texts;
}

bool UpdateMessageEntry(const std::string& path, const std::string& qid,
                        const std::vector<std::pair<std::string, std::string>>& values) {
  std::lock_guard<std::mutex> guard(HistoryFileLock());
  pugi::xml_document doc;
  if (!LoadSessionFile(path, doc)) return false;
  pugi::xml_node entry;
  // Only the first "m" whose qid matches is changed; later duplicates keep their old values.
  for (pugi::xml_node m : doc.document_element().child("msgs").children("m")) {
    if (qid == m.attribute("qid").value()) {
      entry = m;
      break;
    }
  }
  if (!entry) return false;
  for (const auto& [name, value] : values) {
    pugi::xml_attribute attribute = entry.attribute(name.c_str());
    // An existing attribute is overwritten in place; a missing one is appended to the end of the
    // entry.
    if (!attribute) attribute = entry.append_attribute(name.c_str());
    attribute.set_value(value.c_str());
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  // WriteFileDurably reports success as 0; any other value is an error number and gives false.
  return WriteFileDurably(path, out.str()) == 0;
}
