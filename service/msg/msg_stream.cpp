#include "service/msg/msg_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "service/msg/mime_part.h"
#include "service/msg/msg_folders.h"

namespace {

constexpr size_t kNoLineEnd = std::string_view::npos;

size_t FindLineEnd(std::string_view aText, size_t aFrom) {
  const char* data = aText.data();
  for (size_t i = aFrom; i < aText.size(); ++i) {
    if (data[i] == '\r' || data[i] == '\n') return i;
  }
  return kNoLineEnd;
}

bool StartsWithDashes(std::string_view aLine) {
  return aLine.size() >= 2 && aLine[0] == '-' && aLine[1] == '-';
}

}  // namespace

TMsgStream::TMsgStream(TPart& aPart, bool aClear) : fRoot(&aPart), fPart(&aPart) {
  if (aClear) aPart.Clear();
  aPart.RawSize = 0;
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

// ---------------------------------------------------------------------------
// Cutting input into lines

void TMsgStream::Write(std::string_view aChunk) {
  if (fIgnore) return;
  fRoot->MasterOrSelf().RawSize += static_cast<int64_t>(aChunk.size());
  size_t pos = 0;
  if (fLastCR && !aChunk.empty()) {
    fLastCR = false;
    if (aChunk[0] == '\n') pos = 1;  // the second half of a CRLF cut between chunks
  }
  while (pos < aChunk.size() && !fIgnore) {
    const size_t end = FindLineEnd(aChunk, pos);
    if (end == kNoLineEnd) {
      Carry(aChunk.substr(pos));
      break;
    }
    EndLine(aChunk.substr(pos, end - pos));
    pos = end + 1;
    if (aChunk[end] == '\r') {
      if (pos == aChunk.size()) {
        fLastCR = true;
      } else if (aChunk[pos] == '\n') {
        ++pos;
      }
    }
  }
}

void TMsgStream::Finish() {
  if (fIgnore) return;
  if (fLineStarted || !fBuf.empty()) EndLine({});
}

void TMsgStream::EndLine(std::string_view aLine) {
  if (fLineStarted) {
    fLineStarted = false;
    Guarded([&] { fPart->Body.AppendLine(aLine); });
  } else if (!fBuf.empty()) {
    fBuf.append(aLine);
    HandleLine(fBuf);
    fBuf.clear();
  } else {
    HandleLine(aLine);
  }
}

void TMsgStream::Carry(std::string_view aPiece) {
  if (fLineStarted) {
    Guarded([&] { fPart->Body.AppendRaw(aPiece); });
    return;
  }
  fBuf.append(aPiece);
  // A very long body line (base64 without line breaks, say) must not pile up
  // here: once it can no longer turn out to be a boundary line, its bytes go
  // to the body (and its spill file) as they come.
  if (fBuf.size() >= kLongLine && fDest == TWriteDest::wdBody &&
      fBodyDest == TBodyWriteDest::bwdContent && !MayBeBoundaryLine(fBuf)) {
    Guarded([&] { fPart->Body.AppendRaw(fBuf); });
    fBuf.clear();
    fLineStarted = true;
  }
}

void TMsgStream::WriteLine(std::string_view aLine) {
  if (!fIgnore) HandleLine(aLine);
}

void TMsgStream::WriteLines(std::string_view aText) {
  size_t pos = 0;
  while (pos < aText.size() && !fIgnore) {
    const size_t end = FindLineEnd(aText, pos);
    if (end == kNoLineEnd) {
      HandleLine(aText.substr(pos));
      break;
    }
    HandleLine(aText.substr(pos, end - pos));
    pos = end + 1;
    if (aText[end] == '\r' && pos < aText.size() && aText[pos] == '\n') ++pos;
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
}

void TMsgStream::HeaderLine(std::string_view aLine) {
  if (aLine.empty()) {
    EndHeader();
  } else if (static_cast<unsigned char>(aLine[0]) > 0x20) {
    // The previous field is complete now: parse it whole.
    if (fLastField != nullptr && fLastField->IsMultiline()) fLastField->Parse();
    fLastField = fPart->Header.AddRawField(aLine);
  } else if (fLastField != nullptr) {
    fLastField->AppendContinuation(aLine);
  }
}

void TMsgStream::EndHeader() {
  fDest = TWriteDest::wdBody;
  if (fLastField != nullptr && fLastField->IsMultiline()) fLastField->Parse();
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
  if (StartsWithDashes(aLine)) {
    if (TPart* owner = FindBoundaryOwner(aLine.substr(2))) {
      const size_t boundary = owner->Header.Boundary().size();
      if (aLine.size() == boundary + 4 && aLine.substr(boundary + 2) == "--") {
        fPart = owner;
        fBodyDest = TBodyWriteDest::bwdEpilogue;
        return;
      }
      if (fPartsAdded < kMaxParts) {
        ++fPartsAdded;
        TPart& sub = owner->AddPart();
        sub.Header.Clear();
        fPart = &sub;
        fDest = TWriteDest::wdHeader;
        // A folded line right after the boundary line belongs to no field of
        // the new part; it must not extend a field of another part.
        fLastField = nullptr;
        return;
      }
      if (fPartsAdded++ == kMaxParts) AddError("Too many parts: later ones are kept as text");
    }
  }
  AppendBodyLine(aLine);
}

void TMsgStream::AppendBodyLine(std::string_view aLine) {
  switch (fBodyDest) {
    case TBodyWriteDest::bwdPreamble:
      fPart->Preamble.append(aLine).append("\r\n");
      break;
    case TBodyWriteDest::bwdEpilogue:
      fPart->Epilogue.append(aLine).append("\r\n");
      break;
    case TBodyWriteDest::bwdContent:
      fPart->Body.AppendLine(aLine);
      break;
  }
}

TPart* TMsgStream::FindBoundaryOwner(std::string_view aAfterDashes) const {
  for (auto it = fStack.rbegin(); it != fStack.rend(); ++it) {
    const std::string& boundary = (*it)->Header.Boundary();
    if (!boundary.empty() && aAfterDashes.starts_with(boundary)) return *it;
  }
  return nullptr;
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
  fPart = fRoot;
  fDest = TWriteDest::wdHeader;
  fBodyDest = TBodyWriteDest::bwdContent;
  fLastField = nullptr;
  fStack.clear();
  fBuf.clear();
  fLineStarted = false;
  fLastCR = false;
  fIgnore = false;
  fPartsAdded = 0;
  fErrors.clear();
}
