#include "service/storage/history_file.h"

#include "service/storage/store_files.h"
#include "service/storage/store_listing.h"

namespace {

constexpr size_t kMaxFileBytes = size_t{64} << 20;
constexpr size_t kMaxTo = 128;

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
