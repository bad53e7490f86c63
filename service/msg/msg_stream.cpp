#include "service/msg/msg_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "service/msg/mime_part.h"
#include "service/msg/msg_folders.h"

namespace {

bool StartsWithDashes(std::string_view aLine) {
  return aLine.size() >= 2 && aLine[0] == '-' && aLine[1] == '-';
}

bool IsPadding(std::string_view aText) {
  for (const char c : aText) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

std::string_view WithoutCR(std::string_view aLine) {
  if (!aLine.empty() && aLine.back() == '\r') aLine.remove_suffix(1);
  return aLine;
}

}  // namespace

TMsgStream::TMsgStream(TPart& aPart, bool aClear) : fRoot(&aPart), fPart(&aPart) {
  if (aClear) {
    aPart.Clear();
    StartReceiving();
  }
  aPart.RawSize = 0;
}

void TMsgStream::StartReceiving() {
  if (fRoot->Owner() != nullptr) return;
  fRoot->StartReceiving();
  fReceived = fRoot->fReceived.get();
}

template <class Fn>
void TMsgStream::Guarded(Fn aFn) {
  try {
    aFn();
  } catch (const std::exception& e) {
    AddError(e.what());
  }
}

void TMsgStream::AddError(std::string aText) {
  if (fErrors.size() < kMaxErrors) fErrors.push_back(std::move(aText));
}

void TMsgStream::ReceiveLine(std::string_view aLine) {
  if (fReceived != nullptr) Guarded([&] { fReceived->AppendLine(aLine); });
}

// ---------------------------------------------------------------------------
// Cutting input into lines

void TMsgStream::Write(std::string_view aChunk) {
  if (fIgnore) return;
  const TParseScope scope(*fRoot);
  fRoot->MasterOrSelf().RawSize += static_cast<int64_t>(aChunk.size());
  if (fHeaderTooLarge) return;
  size_t pos = 0;
  // Body lines that are whole in this chunk and end with CR LF are kept as
  // received bytes just as they came: from `span` on, in one piece.
  size_t span = 0;
  while (pos < aChunk.size() && !fIgnore && !fHeaderTooLarge) {
    const void* found = std::memchr(aChunk.data() + pos, '\n', aChunk.size() - pos);
    if (found == nullptr) {
      ReceiveBytes(aChunk.substr(span, pos - span));
      span = pos;
      Carry(aChunk.substr(pos));
      break;
    }
    const auto end = static_cast<size_t>(static_cast<const char*>(found) - aChunk.data());
    const std::string_view piece = aChunk.substr(pos, end - pos);
    fDeferReceive = fReceived != nullptr && fBuf.empty() && !fLineStarted &&
                    fDest == TWriteDest::wdBody && piece.ends_with('\r') && piece != ".\r";
    if (!fDeferReceive) {
      ReceiveBytes(aChunk.substr(span, pos - span));
      span = end + 1;
    }
    EndLine(piece);
    fDeferReceive = false;
    pos = end + 1;
  }
  if (span < pos) ReceiveBytes(aChunk.substr(span, pos - span));
  if (fHeaderTooLarge) std::string().swap(fBuf);
}

void TMsgStream::ReceiveBytes(std::string_view aBytes) {
  if (fReceived == nullptr || aBytes.empty()) return;
  Guarded([&] { fReceived->AppendRaw(aBytes); });
}

void TMsgStream::Finish() {
  if (fIgnore || fHeaderTooLarge) return;
  const TParseScope scope(*fRoot);
  if (fLineStarted || !fBuf.empty()) EndLine({});
}

// aPiece: the end of a line up to its LF (a CR before the LF still on it).
void TMsgStream::EndLine(std::string_view aPiece) {
  if (fLineStarted) {
    // The start of this long line is in the body already; fBuf holds at
    // most a CR kept back in case an LF followed.
    fLineStarted = false;
    fBuf.append(aPiece);
    const std::string_view rest = WithoutCR(fBuf);
    Guarded([&] { fPart->Body.AppendLine(rest); });
    ReceiveLine(rest);
    fBuf.clear();
  } else if (!fBuf.empty()) {
    fBuf.append(aPiece);
    HandleLine(WithoutCR(fBuf));
    fBuf.clear();
  } else {
    HandleLine(WithoutCR(aPiece));
  }
}

void TMsgStream::Carry(std::string_view aPiece) {
  fBuf.append(aPiece);
  if (fDest == TWriteDest::wdHeader && !HeaderWithinLimits(0)) {
    std::string().swap(fBuf);
    return;
  }
  if (fLineStarted) {
    FlushLongLine();
    return;
  }
  // A very long body line (base64 without line breaks, say) must not pile up
  // here: once it can no longer turn out to be a boundary line, its bytes go
  // to the body (and its spill file) as they come.
  if (fBuf.size() >= kLongLine && fDest == TWriteDest::wdBody &&
      fBodyDest == TBodyWriteDest::bwdContent && !MayBeBoundaryLine(fBuf)) {
    fLineStarted = true;
    FlushLongLine();
  }
}

// Hands the carried bytes of a long body line to the body, keeping back a
// last CR, which may turn out to be half of the line's end.
void TMsgStream::FlushLongLine() {
  const bool heldCR = !fBuf.empty() && fBuf.back() == '\r';
  const std::string_view out = heldCR ? std::string_view(fBuf).substr(0, fBuf.size() - 1) : fBuf;
  Guarded([&] { fPart->Body.AppendRaw(out); });
  ReceiveBytes(out);
  fBuf.assign(heldCR ? "\r" : "");
}

void TMsgStream::WriteLine(std::string_view aLine) {
  if (fIgnore) return;
  const TParseScope scope(*fRoot);
  HandleLine(aLine);
}

void TMsgStream::WriteLines(std::string_view aText) {
  const TParseScope scope(*fRoot);
  size_t pos = 0;
  while (pos < aText.size() && !fIgnore) {
    const size_t end = aText.find('\n', pos);
    if (end == std::string_view::npos) {
      HandleLine(WithoutCR(aText.substr(pos)));
      break;
    }
    HandleLine(WithoutCR(aText.substr(pos, end - pos)));
    pos = end + 1;
  }
}

// ---------------------------------------------------------------------------
// Lines

void TMsgStream::HandleLine(std::string_view aLine) {
  if (aLine == ".") {
    fIgnore = true;
    return;
  }
  Guarded([&] {
    if (fDest == TWriteDest::wdHeader) {
      HeaderLine(aLine);
    } else {
      BodyLine(aLine);
    }
  });
  if (!fHeaderTooLarge && !fDeferReceive) ReceiveLine(aLine);
}

// Counts aAdded bytes (and, when not 0, a line) against the header limits
// of the part being read, the line carried so far included. Past them the
// message is given up: nothing more is kept.
bool TMsgStream::HeaderWithinLimits(size_t aAdded) {
  if (aAdded > 0) {
    ++fHeaderLines;
    fHeaderBytes += aAdded;
  }
  if (fHeaderLines <= kMaxHeaderLines && fHeaderBytes + fBuf.size() <= kMaxHeaderBytes) return true;
  if (!fHeaderTooLarge) AddError("Header too large: the rest of the message is not kept");
  fHeaderTooLarge = true;
  return false;
}

void TMsgStream::HeaderLine(std::string_view aLine) {
  if (!aLine.empty() && !HeaderWithinLimits(aLine.size() + 2)) return;
  if (aLine.empty()) {
    EndHeader();
  } else if (static_cast<unsigned char>(aLine[0]) > 0x20) {
    // The previous field is complete now: parse it whole.
    if (fLastField != nullptr && fLastField->IsMultiline()) fLastField->Parse();
    fLastField = fPart->Header.AddRawField(aLine);
    if (fLastField == nullptr) fPart->Header.AddTextLine(aLine);
  } else if (fLastField != nullptr) {
    fLastField->AppendContinuation(aLine);
  } else {
    fPart->Header.AddTextLine(aLine);
  }
}

void TMsgStream::EndHeader() {
  fDest = TWriteDest::wdBody;
  fHeaderLines = 0;
  fHeaderBytes = 0;
  fPart->fHeaderEnded = true;
  if (fPart == fRoot && fReceived != nullptr) fRoot->fHeaderEnd = fReceived->Size();
  if (fLastField != nullptr && fLastField->IsMultiline()) fLastField->Parse();
  fLastField = nullptr;
  if (fPart->IsMultipart()) {
    if (fStack.size() < kMaxOpenMultiparts) {
      fStack.push_back(fPart);
      fBodyDest = TBodyWriteDest::bwdPreamble;
      return;
    }
    // Without a boundary the part is written as a plain body, so its lines
    // (boundary lines included) come back out unchanged.
    fPart->Header.SetBoundary({});
    AddError("Too many multiparts: one is kept as a plain body");
  }
  fBodyDest = TBodyWriteDest::bwdContent;
}

void TMsgStream::BodyLine(std::string_view aLine) {
  bool closing = false;
  const int at = FindBoundaryOwner(aLine, closing);
  if (at >= 0) {
    TPart* owner = fStack[static_cast<size_t>(at)];
    if (closing) {
      // Multiparts inside it that were never closed end here, unclosed.
      fStack.resize(static_cast<size_t>(at));
      owner->fCloseLine = aLine;
      owner->fCloseMissing = false;
      fPart = owner;
      fBodyDest = TBodyWriteDest::bwdEpilogue;
      return;
    }
    if (fPartsAdded < kMaxParts) {
      ++fPartsAdded;
      fStack.resize(static_cast<size_t>(at) + 1);
      TPart& sub = owner->AddPart();
      sub.Header.Clear();
      sub.fOpenLine = aLine;
      sub.fHeaderEnded = false;
      sub.fCloseMissing = true;  // until a closing line comes
      fPart = &sub;
      fDest = TWriteDest::wdHeader;
      // A folded line right after the boundary line belongs to no field of
      // the new part; it must not extend a field of another part.
      fLastField = nullptr;
      return;
    }
    if (fPartsAdded++ == kMaxParts) AddError("Too many parts: later ones are kept as text");
  }
  AppendBodyLine(aLine);
}

void TMsgStream::AppendBodyLine(std::string_view aLine) {
  switch (fBodyDest) {
    case TBodyWriteDest::bwdPreamble:
      fPart->fPreamble.append(aLine).append("\r\n");
      break;
    case TBodyWriteDest::bwdEpilogue:
      fPart->fEpilogue.append(aLine).append("\r\n");
      break;
    case TBodyWriteDest::bwdContent:
      fPart->Body.AppendLine(aLine);
      break;
  }
}

int TMsgStream::FindBoundaryOwner(std::string_view aLine, bool& aClosing) const {
  if (!StartsWithDashes(aLine)) return -1;
  const std::string_view afterDashes = aLine.substr(2);
  for (size_t i = fStack.size(); i-- > 0;) {
    const std::string& boundary = fStack[i]->Header.Boundary();
    if (boundary.empty() || !afterDashes.starts_with(boundary)) continue;
    std::string_view rest = afterDashes.substr(boundary.size());
    const bool closing = rest.starts_with("--");
    if (closing) rest.remove_prefix(2);
    if (!IsPadding(rest)) continue;
    aClosing = closing;
    return static_cast<int>(i);
  }
  return -1;
}

bool TMsgStream::MayBeBoundaryLine(std::string_view aStart) const {
  if (!StartsWithDashes(aStart)) return false;
  const std::string_view rest = aStart.substr(2);
  for (const TPart* part : fStack) {
    const std::string_view boundary = part->Header.Boundary();
    if (!boundary.empty() && (rest.starts_with(boundary) || boundary.starts_with(rest))) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Files and state

void TMsgStream::LoadFromFile(const std::string& aFilename, bool aKeepStream) {
  TUniqueFd fd(::open(aFilename.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) throw EMsgFile("Cannot open file " + aFilename + ": " + ErrnoText(errno));
  Clear();
  std::string block(kFileBlock, '\0');
  for (;;) {
    const ssize_t got = ::read(fd.Get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw EMsgFile("Cannot read file " + aFilename + ": " + ErrnoText(errno));
    if (got == 0) break;
    Write(std::string_view(block.data(), static_cast<size_t>(got)));
  }
  Finish();
  fStream = aKeepStream ? std::move(fd) : TUniqueFd();
}

void TMsgStream::SaveToFile(const std::string& aFilename) {
  const std::string path = CleanSavePath(aFilename);
  const auto folders = MsgFolders();
  bool allowed = IsInsideFolder(path, folders->TmpPath);
  for (const auto& folder : folders->SavePaths) allowed = allowed || IsInsideFolder(path, folder);
  if (!allowed) throw EMsgFile("Cannot save a message outside the message folders: " + path);

  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) throw EMsgFile("Cannot create folder " + parent.string() + ": " + ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw EMsgFile("Cannot create file " + path + ": " + ErrnoText(errno));
  fRoot->ToStream(out);
}

void TMsgStream::Clear() {
  fRoot->Clear();
  StartReceiving();
  fPart = fRoot;
  fDest = TWriteDest::wdHeader;
  fBodyDest = TBodyWriteDest::bwdContent;
  fLastField = nullptr;
  fStack.clear();
  fBuf.clear();
  fLineStarted = false;
  fIgnore = false;
  fPartsAdded = 0;
  fHeaderLines = 0;
  fHeaderBytes = 0;
  fHeaderTooLarge = false;
  fErrors.clear();
}
