/*
 * Builds one session's history record and keeps its log within kMaxLogBytes. The constructor
 * counts the live object and makes sure the three child elements exist. Each log write is
 * bracketed by LogSink, which marks the last log element, and LogWritten, which measures the new
 * elements and cuts whatever passes the bound at a line end, counting the cut lines. CloseLog then
 * turns that count into one final line.
 */
#include "service/storage/session_history.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<int64_t> gSessionHistory{0};

}  // namespace

int64_t LiveSessionHistories() {
  return gSessionHistory.load();
}

// Counts non-empty runs between CR or LF, so "a\r\nb" gives 2 (the CR ends "a", the LF ends
// nothing, "b" is counted at the end), "\n\n" gives 0 and "abc" gives 1.
size_t LogLineCount(std::string_view message) {
  size_t lines = 0;
  bool inLine = false;
  for (char c : message) {
    if (c == '\r' || c == '\n') {
      if (inLine) ++lines;
      inLine = false;
    } else {
      inLine = true;
    }
  }
  return lines + (inLine ? 1 : 0);
}

TSessionHistory::TSessionHistory(std::string fileName)
    : TGlobalSyncConfig("session", std::move(fileName), false) {
  ++gSessionHistory;
  SetDefaults();
}

TSessionHistory::~TSessionHistory() {
  --gSessionHistory;
}

void TSessionHistory::SetDefaults() {
  pugi::xml_node root = Root();
  for (const char* name : {"info", "msgs", "log"}) {
    if (!root.child(name)) root.append_child(name);
  }
  FindNodes();
}

bool TSessionHistory::FindNodes() {
  bool ok = true;
  BindNode(ok, Root(), true, false, NInfo, "info");
  BindNode(ok, Root(), true, false, NMsgs, "msgs");
  BindNode(ok, Root(), true, false, NLog, "log");
  return ok;
}

pugi::xml_node TSessionHistory::LogSink(size_t lines) {
  if (!NLog || fLogBytes >= kMaxLogBytes) {
    fLogLeftOut += static_cast<int64_t>(lines);
    return {};
  }
  // Remembers where the log ended before this write, so LogWritten can find the elements the write
  // appended.
  fLogMark = NLog.last_child();
  return NLog;
}

void TSessionHistory::LogWritten() {
  if (!NLog) return;
  // With no mark the log was empty before the write, so every element is new.
  pugi::xml_node node = fLogMark ? fLogMark.next_sibling() : NLog.first_child();
  while (node) {
    pugi::xml_node next = node.next_sibling();
    const char* text = node.text().get();
    const size_t size = std::strlen(text);
    if (fLogBytes + size <= kMaxLogBytes) {
      fLogBytes += size;
    } else {
      // Keeps the whole lines that fit; the rest of this block and every
      // later block of the write are left out.
      const size_t room = kMaxLogBytes > fLogBytes ? kMaxLogBytes - fLogBytes : 0;
      const std::string_view all(text, size);
      // Example: with 10 bytes of room and text "12345\n6789012345\n", the search from index 9
      // finds the LF at 5, so "12345\n" stays and 1 line is counted as left out.
      const size_t end = room == 0 ? std::string_view::npos : all.rfind('\n', room - 1);
      const size_t keep = end == std::string_view::npos ? 0 : end + 1;
      fLogLeftOut += static_cast<int64_t>(LogLineCount(all.substr(keep)));
      fLogBytes = kMaxLogBytes;
      if (keep == 0) {
        NLog.remove_child(node);
      } else {
        node.text().set(std::string(all.substr(0, keep)).c_str());
      }
    }
    node = next;
  }
  fLogMark = {};
}

void TSessionHistory::CloseLog() {
  // The count is reset after being written, so a second call appends nothing.
  if (fLogLeftOut <= 0 || !NLog) return;
  NLog.append_child("l").text().set(
      (std::to_string(fLogLeftOut) + " more log lines are left out of this record\r\n").c_str());
  fLogLeftOut = 0;
}
