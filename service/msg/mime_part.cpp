/*
 * Implements the MIME part tree and the message at its root. While a message is received, the root
 * keeps the bytes as they came in fReceived and records where the header ended; fChanges at the
 * root tracks whether nothing, only the root header, or the tree changed since. Size, AsText and
 * the writers use that state to choose between the received bytes and rebuilding the text from
 * headers, bodies and boundary lines. MarkChanged always walks up to the root and is ignored while
 * the root is parsing. TMsg adds the socket, message id, scan buffer and temporary files that go
 * with a whole message.
 */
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

// Counts parts constructed and not yet destroyed over all threads; relaxed ordering is enough for
// a plain count.
std::atomic<int64_t> gLiveParts{0};

// A boundary line as received still belongs to the part when it carries the
// part's current boundary (a script may have given it another).
bool CarriesBoundary(std::string_view aLine, std::string_view aBoundary) {
  // A prefix match: "--b1  " still carries boundary "b1", so the received line with its trailing
  // bytes is reused on output.
  return aLine.starts_with("--") && aLine.substr(2).starts_with(aBoundary);
}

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

TPart& TPart::Root() {
  TPart* part = this;
  while (part->fOwner != nullptr) part = part->fOwner;
  return *part;
}

const TPart& TPart::Root() const {
  const TPart* part = this;
  while (part->fOwner != nullptr) part = part->fOwner;
  return *part;
}

void TPart::MarkChanged(bool aRootHeaderOnly) {
  TPart& root = Root();
  // While the root is parsing, nothing counts as a change, so a received message keeps going out
  // as received.
  if (root.fParseDepth > 0) return;
  if (aRootHeaderOnly && this == &root) {
    // RootHeader is set only from None; once the tree changed, a later header edit never lowers it
    // back.
    if (root.fChanges == TChanges::None) root.fChanges = TChanges::RootHeader;
  } else {
    root.fChanges = TChanges::Tree;
  }
}

void TPart::StartReceiving() {
  // A fresh TBody collects the message exactly as received; fHeaderEnd stays -1 until the end of
  // the header is known.
  fReceived = std::make_unique<TBody>(this);
  fReceiving = true;
  fHeaderEnd = -1;
  fHeaderEnded = false;
  fCloseMissing = true;  // until a closing line comes
  fChanges = TChanges::None;
}

TPart& TPart::AddPart() {
  auto part = std::make_unique<TPart>(this, fMaster);
  // The index is the position the new part takes, read before the push.
  part->fIndex = PartCount();
  fParts.push_back(std::move(part));
  // During parsing the close mark is left to the parser, which sees whether a closing line came.
  if (Root().fParseDepth == 0) {
    // A multipart given a part by code is closed properly on output.
    fCloseMissing = false;
    MarkChanged();
  }
  return *fParts.back();
}

void TPart::DeletePart(int aIndex) {
  if (aIndex < 0 || aIndex >= PartCount()) {
    throw std::out_of_range("Part index out of range: " + std::to_string(aIndex));
  }
  fParts.erase(fParts.begin() + aIndex);
  MarkChanged();
}

std::weak_ptr<const void> TPart::LifeToken() const {
  // The shared token is made on first request and dies with the part, so a holder of the weak
  // pointer can see when the part is gone.
  if (!fLife) fLife = std::make_shared<const char>('\0');
  return fLife;
}

void TPart::SetPreamble(std::string_view aText) {
  fPreamble = aText;
  MarkChanged();
}

void TPart::SetEpilogue(std::string_view aText) {
  fEpilogue = aText;
  MarkChanged();
}

void TPart::Clear() {
  Header.Clear();
  Body.Clear();
  fPreamble.clear();
  fEpilogue.clear();
  IsAttach = false;
  Filename.clear();
  RawSize = 0;
  fParts.clear();
  // A cleared part still writes the empty line that ends its header, so TreeSize counts 2 bytes
  // for it.
  fHeaderEnded = true;
  fCloseLine.clear();
  fCloseMissing = false;
  // Only a root drops its received bytes; sub-parts never hold any.
  if (fOwner == nullptr) {
    fReceived.reset();
    fReceiving = false;
    fHeaderEnd = -1;
  }
  DeleteExtractedFiles();
  MarkChanged();
}

const TBody* TPart::ReceivedSource() const {
  // Received bytes are usable only on a root that is receiving and whose changes stop at the root
  // header.
  if (fOwner != nullptr || !fReceiving || fChanges == TChanges::Tree) return nullptr;
  // Large bodies left out: only the tree knows where they are.
  if (MasterOrSelf().SkipLargeAttachments) return nullptr;
  return fReceived.get();
}

int64_t TPart::ReceivedHeaderEnd() const {
  // While the header end is unknown, every received byte counts as header.
  return fHeaderEnd >= 0 ? fHeaderEnd : fReceived->Size();
}

std::string TPart::OpenLineOf(const TPart& aSub) const {
  const std::string& boundary = Header.Boundary();
  // The received opening line is reused while it still carries the boundary; otherwise "--" and
  // the boundary are written.
  return CarriesBoundary(aSub.fOpenLine, boundary) ? aSub.fOpenLine : "--" + boundary;
}

std::string TPart::CloseLine() const {
  const std::string& boundary = Header.Boundary();
  return CarriesBoundary(fCloseLine, boundary) ? fCloseLine : "--" + boundary + "--";
}

void TPart::DeleteExtractedFiles() {
  // Each extracted file is unlinked and the list emptied, whether or not the unlink succeeds.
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

std::string TPart::TreeText() const {
  std::string text;
  text.reserve(static_cast<size_t>(TreeSize()));
  TStringWriter writer(text, MasterOrSelf().SkipLargeAttachments);
  writer.WriteTree(*this);
  return text;
}

void TPart::SetAsText(std::string_view aText) {
  {
    TMsgStream stream(*this, true);
    stream.Write(aText);
    stream.Finish();
  }
  // A root now holds what it was given (its received bytes); a sub-part's
  // new text changes the message around it.
  if (fOwner != nullptr) MarkChanged();
}

int64_t TPart::Size() const {
  if (const TBody* received = ReceivedSource()) {
    // Example: 1000 bytes received with the header ending at 300 and a new header of 320 bytes
    // gives 320 + 1000 - 300 = 1020.
    if (fChanges == TChanges::None) return received->Size();
    return Header.Size() + received->Size() - ReceivedHeaderEnd();
  }
  return TreeSize();
}

int64_t TPart::TreeSize() const {
  // A multipart with boundary "b", no preamble or epilogue and one sub-part of 10 bytes: header,
  // 2, then "--b" 3 + 2 + 10, then "--b--" 5 + 2.
  int64_t size = Header.Size() + (fHeaderEnded ? 2 : 0);
  if (!IsMultipart()) return size + Body.Size();
  size += static_cast<int64_t>(fPreamble.size());
  for (const auto& sub : fParts) {
    size += static_cast<int64_t>(OpenLineOf(*sub).size()) + 2 + sub->TreeSize();
  }
  if (!fCloseMissing) size += static_cast<int64_t>(CloseLine().size()) + 2;
  return size + static_cast<int64_t>(fEpilogue.size());
}

void TPart::ToStream(std::ostream& aStream) const {
  TStreamWriter writer(aStream);
  writer.Write(*this);
  aStream.flush();
  // The stream is flushed first so a failed write shows in its state before it is checked.
  if (!aStream) throw EMsgFile("Cannot write the message to its file");
}

void TPart::ForEachPiece(const std::function<bool(std::string_view)>& aSink) const {
  TSinkWriter writer(aSink);
  writer.Write(*this);
}

bool TPart::Send(TTcpSocket& aSock) {
  TSocketWriter writer(aSock, MasterOrSelf());
  writer.Write(*this);
  return writer.Finish();
}

bool TPart::Send() {
  TTcpSocket* sock = MasterOrSelf().Sock;
  // Without a socket nothing is written and false is returned.
  return sock != nullptr && Send(*sock);
}

bool TPart::HasAttach() const {
  // Only this part and its direct sub-parts are checked, not deeper ones.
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
  // Temporary files registered with the message are unlinked when it is destroyed.
  for (const auto& path : fTmpFiles) ::unlink(path.c_str());
}

void TMsg::AddToScanBuf(std::string_view aChunk) {
  // SNFBuf stops at kScanBufSize bytes; once full, later chunks add nothing.
  const size_t room = kScanBufSize - SNFBuf.size();
  SNFBuf.append(aChunk.substr(0, room));
}

bool TMsg::Send(TTcpSocket& aSock) {
  // The sent-byte count starts at 0 for each send, so the send limit applies to this sending
  // alone.
  fSockBytesSent = 0;
  return TPart::Send(aSock);
}

bool TMsg::Send(TTcpSocket& aSock, std::string_view aEnd) {
  fSockBytesSent = 0;
  // The writer is told the total length in advance: the message's Size() plus the bytes of aEnd
  // that Finish writes after it.
  TSocketWriter writer(aSock, *this, static_cast<size_t>(Size()) + aEnd.size());
  writer.Write(*this);
  return writer.Finish(aEnd);
}
