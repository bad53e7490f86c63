#include "service/msg/mime_part.h"

#include <unistd.h>

#include <atomic>
#include <ostream>
#include <stdexcept>
#include <string>

#include "service/msg/msg_folders.h"
#include "service/msg/msg_id.h"
#include "service/msg/msg_stream.h"
#include "service/msg/msg_writer.h"

namespace {

std::atomic<int64_t> gLiveParts{0};

}  // namespace

int64_t LiveParts() {
  return gLiveParts.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// TPart

TPart::TPart(TPart* aOwner, TPart* aMaster)
    : fOwner(aOwner), fMaster(aMaster), fDeep(aOwner ? aOwner->fDeep + 1 : 0) {
  gLiveParts.fetch_add(1, std::memory_order_relaxed);
}

TPart::~TPart() {
  DeleteExtractedFiles();
  gLiveParts.fetch_sub(1, std::memory_order_relaxed);
}

TPart& TPart::AddPart() {
  auto part = std::make_unique<TPart>(this, fMaster);
  part->fIndex = PartCount();
  fParts.push_back(std::move(part));
  return *fParts.back();
}

void TPart::DeletePart(int aIndex) {
  if (aIndex < 0 || aIndex >= PartCount()) {
    throw std::out_of_range("Part index out of range: " + std::to_string(aIndex));
  }
  fParts.erase(fParts.begin() + aIndex);
}

void TPart::Clear() {
  Header.Clear();
  Body.Clear();
  Preamble.clear();
  Epilogue.clear();
  IsAttach = false;
  Filename.clear();
  RawSize = 0;
  fParts.clear();
  DeleteExtractedFiles();
}

void TPart::DeleteExtractedFiles() {
  for (const auto& file : fExtractedFiles) ::unlink(file.path.c_str());
  fExtractedFiles.clear();
}

std::string TPart::AsText() const {
  std::string text;
  text.reserve(static_cast<size_t>(Size()));
  TStringWriter writer(text, MasterOrSelf().SkipLargeAttachments);
  writer.Write(*this);
  return text;
}

void TPart::SetAsText(std::string_view aText) {
  TMsgStream stream(*this, true);
  stream.Write(aText);
  stream.Finish();
}

int64_t TPart::Size() const {
  int64_t size = Header.Size() + 2;
  if (!IsMultipart()) return size + Body.Size();
  const auto boundary = static_cast<int64_t>(Header.Boundary().size());
  size += static_cast<int64_t>(Preamble.size());
  for (const auto& sub : fParts) size += boundary + 4 + sub->Size();
  return size + boundary + 6 + static_cast<int64_t>(Epilogue.size());
}

void TPart::ToStream(std::ostream& aStream) const {
  TStreamWriter writer(aStream);
  writer.Write(*this);
  aStream.flush();
  if (!aStream) throw EMsgFile("Cannot write the message to its file");
}

bool TPart::Send(TTcpSocket& aSock) {
  TSocketWriter writer(aSock, MasterOrSelf());
  writer.Write(*this);
  return writer.Finish();
}

bool TPart::Send() {
  TTcpSocket* sock = MasterOrSelf().Sock;
  return sock != nullptr && Send(*sock);
}

bool TPart::HasAttach() const {
  if (IsAttach) return true;
  for (const auto& sub : fParts) {
    if (sub->IsAttach) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// TMsg

TMsg::TMsg(TTcpSocket* aSock) : TPart(nullptr, this) {
  MsgId = NewMsgId();
  Sock = aSock;
}

TMsg::~TMsg() {
  for (const auto& path : fTmpFiles) ::unlink(path.c_str());
}

void TMsg::AddToScanBuf(std::string_view aChunk) {
  const size_t room = kScanBufSize - SNFBuf.size();
  SNFBuf.append(aChunk.substr(0, room));
}

bool TMsg::Send(TTcpSocket& aSock) {
  fSockBytesSent = 0;
  return TPart::Send(aSock);
}

bool TMsg::Send(TTcpSocket& aSock, std::string_view aEnd) {
  fSockBytesSent = 0;
  TSocketWriter writer(aSock, *this, static_cast<size_t>(Size()) + aEnd.size());
  writer.Write(*this);
  return writer.Finish(aEnd);
}
