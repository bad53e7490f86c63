/*
 * Holds a part's body in memory until an append would push it past kSpillSize, then moves it into
 * a spill file and keeps appending there. If the spill cannot start or a later write fails, the
 * bytes stay or return to memory and fSpillFailed keeps them there until Clear. Content, ReadAt
 * and the writers read from whichever store is active, and fSize counts bytes in either. Every
 * change marks the owning part changed.
 */
#include "service/msg/mime_body.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/log_sink.h"
#include "common/text_util.h"
#include "service/msg/codecs.h"
#include "service/msg/mime_part.h"
#include "service/msg/msg_folders.h"
#include "service/msg/msg_writer.h"

std::string TBody::Content() const {
  if (!fFile) return fContent;
  // A spilled body of a message set to skip large attachments reads as empty instead of being
  // loaded.
  if (fPart->MasterOrSelf().SkipLargeAttachments) return {};
  return fFile->ReadAll();
}

// New content always lives in memory; only Append decides whether to spill.
void TBody::SetContent(std::string_view aContent) {
  fFile.reset();
  fContent = aContent;
  fSize = static_cast<int64_t>(fContent.size());
  fPart->MarkChanged();
}

std::string TBody::ContentDecoded() const {
  const std::string encoding = fPart->Header.FieldByName("Content-Transfer-Encoding");
  // The encoding comes from this part's own header; any other encoding gives the stored text.
  if (SameText(encoding, "quoted-printable")) return DecodeQuotedPrintable(Content());
  if (SameText(encoding, "base64")) return DecodeBase64Body(Content());
  return Content();
}

void TBody::AppendLine(std::string_view aLine) {
  Append(aLine, "\r\n");
}

void TBody::AppendRaw(std::string_view aData) {
  Append(aData, {});
}

void TBody::Append(std::string_view aFirst, std::string_view aSecond) {
  const int64_t added = static_cast<int64_t>(aFirst.size() + aSecond.size());
  // The check runs before the bytes are added, so the body moves to a file as soon as this append
  // would pass kSpillSize; after a failed spill no further attempt is made.
  if (!fFile && !fSpillFailed && fSize + added > kSpillSize) StartSpill();
  if (fFile) {
    // The second Append still runs after a failed first one: a failed write
    // keeps every byte in the file's buffer, so nothing is lost either way.
    const bool first = fFile->Append(aFirst);
    const bool second = fFile->Append(aSecond);
    if (!first || !second) ReturnToMemory();
  } else {
    fContent.append(aFirst).append(aSecond);
  }
  fSize += added;
}

std::string TBody::SpillBase() const {
  const TPart& master = fPart->MasterOrSelf();
  char place[32];
  std::snprintf(place, sizeof place, "%.2X%.2X", static_cast<unsigned>(fPart->Deep()),
                static_cast<unsigned>(fPart->Index()));
  // The spill name is "<msgid>.<place>", where extracted attachments use "-" between the same two
  // pieces.
  const std::string id = master.MsgId.empty() ? std::string("part") : master.MsgId;
  return MsgFolders()->TmpPath + id + "." + place;
}

void TBody::StartSpill() {
  try {
    auto file = TSpillFile::Create(SpillBase());
    // Existing content is written first; only when that works does the file replace memory, and
    // swapping with an empty string releases the buffer.
    if (!file->Append(fContent)) {
      fSpillFailed = true;
      LogError("Message body kept in memory: cannot write " + file->Path());
      return;
    }
    fFile = std::move(file);
    std::string().swap(fContent);
  } catch (const EMsgFile& e) {
    fSpillFailed = true;
    LogError(std::string("Message body kept in memory: ") + e.what());
  }
}

void TBody::ReturnToMemory() {
  const std::string path = fFile->Path();
  // The file's content is read back before the file is dropped, and fSpillFailed keeps later
  // appends in memory.
  fContent = fFile->ReadAll();
  fFile.reset();
  fSpillFailed = true;
  LogError("Message body moved back to memory: cannot write " + path);
}

void TBody::ToStream(std::ostream& aStream) const {
  TStreamWriter writer(aStream);
  writer.WriteBody(*this);
}

bool TBody::Send(TTcpSocket& aSock) const {
  TSocketWriter writer(aSock, fPart->MasterOrSelf());
  writer.WriteBody(*this);
  return writer.Finish();
}

size_t TBody::ReadAt(uint64_t aOffset, char* aBuf, size_t aLen) const {
  if (fFile) return fFile->ReadAt(aOffset, aBuf, aLen);
  // E.g. 10 bytes in memory, offset 8, aLen 5: two bytes are copied.
  if (aOffset >= fContent.size()) return 0;
  const size_t take = std::min<size_t>(aLen, fContent.size() - static_cast<size_t>(aOffset));
  std::memcpy(aBuf, fContent.data() + aOffset, take);
  return take;
}

void TBody::TakeFrom(TBody& aOther) {
  fContent = std::move(aOther.fContent);
  fFile = std::move(aOther.fFile);
  fSize = aOther.fSize;
  fSpillFailed = aOther.fSpillFailed;
  // The spill-failure flag moves with the data; Clear empties the source and marks its part
  // changed, as this part is marked too.
  aOther.Clear();
  fPart->MarkChanged();
}

void TBody::Clear() {
  fFile.reset();
  std::string().swap(fContent);
  fSize = 0;
  // Resetting the flag lets the next body try spilling again.
  fSpillFailed = false;
  fPart->MarkChanged();
}
