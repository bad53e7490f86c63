/*
 * Turns a part tree back into bytes. TPartWriter walks the tree once and passes each piece to
 * Text, or a spilled body to SpilledBody. Each subclass decides where those go: a string, an
 * ostream, a sink function, or a socket. A subclass that collects bytes flushes them before any
 * piece it writes directly, so the output keeps the order of the walk.
 */
#include "service/msg/msg_writer.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>

#include "service/msg/mime_part.h"
#include "service/msg/msg_folders.h"
#include "service/net/socket.h"

namespace {

constexpr size_t kCopyBlock = 262144;
constexpr std::chrono::milliseconds kPauseAfterBlock{1};

}  // namespace

// ---------------------------------------------------------------------------
// TPartWriter

void TPartWriter::Write(const TPart& aPart) {
  // A part with no received bytes is rebuilt from its tree. An unchanged one goes out exactly as
  // received. A changed one gets its header rebuilt, followed by the received bytes from
  // ReceivedHeaderEnd on.
  const TBody* received = aPart.ReceivedSource();
  if (received == nullptr) {
    WriteTree(aPart);
  } else if (aPart.fChanges == TPart::TChanges::None) {
    WriteBody(*received);
  } else {
    WriteHeader(aPart.Header);
    WriteBody(*received, static_cast<uint64_t>(aPart.ReceivedHeaderEnd()));
  }
}

void TPartWriter::WriteTree(const TPart& aPart) {
  WriteHeader(aPart.Header);
  // The empty line that ends a header is written only when the parsed header had one.
  if (aPart.fHeaderEnded) Text("\r\n");
  if (!aPart.IsMultipart()) {
    WriteBody(aPart.Body);
    return;
  }
  Text(aPart.fPreamble);
  for (const auto& sub : aPart.fParts) {
    Text(aPart.OpenLineOf(*sub));
    Text("\r\n");
    WriteTree(*sub);
  }
  // A multipart whose closing boundary line never came gets none added here.
  if (!aPart.fCloseMissing) {
    Text(aPart.CloseLine());
    Text("\r\n");
  }
  Text(aPart.fEpilogue);
}

void TPartWriter::WriteBody(const TBody& aBody, uint64_t aFrom) {
  if (aBody.IsSpilled()) {
    SpilledBody(aBody, aFrom);
  } else if (aFrom < aBody.InMemory().size()) {
    Text(aBody.InMemory().substr(aFrom));
  }
}

void TPartWriter::WriteHeader(const THeader& aHeader) {
  for (int i = 0; i < aHeader.FieldCount(); ++i) {
    const THeaderField& field = aHeader.FieldByIndex(i);
    if (field.Ignore()) continue;
    // A changed field is rebuilt from its name and value; an unchanged one keeps its raw text.
    if (field.Changed()) {
      Text(field.Name());
      Text(": ");
      Text(field.Value());
    } else {
      Text(field.Raw());
    }
    Text("\r\n");
  }
}

template <class Sink>
void TPartWriter::ForEachBlock(const TBody& aBody, uint64_t aFrom, size_t aBlock, Sink aSink) {
  std::string block(aBlock, '\0');
  for (uint64_t offset = aFrom;; offset += aBlock) {
    const size_t got = aBody.ReadAt(offset, block.data(), aBlock);
    if (got > 0 && !aSink(std::string_view(block.data(), got))) break;
    // A short block marks the end. With 600000 bytes and blocks of 262144, the reads give 262144,
    // 262144 and 75712. When the size is an exact multiple, a last read of 0 ends the loop.
    if (got < aBlock) break;
  }
}

// ---------------------------------------------------------------------------
// TStringWriter

void TStringWriter::SpilledBody(const TBody& aBody, uint64_t aFrom) {
  if (fSkipSpilled) return;
  const auto size = static_cast<uint64_t>(aBody.Size());
  if (aFrom >= size) return;
  const size_t start = fOut.size();
  const auto want = static_cast<size_t>(size - aFrom);
  fOut.resize(start + want);
  // The string is grown to the whole remainder, then cut back to what ReadAt really copied.
  fOut.resize(start + aBody.ReadAt(aFrom, fOut.data() + start, want));
}

// ---------------------------------------------------------------------------
// TStreamWriter

void TStreamWriter::Text(std::string_view aText) {
  fOut.write(aText.data(), static_cast<std::streamsize>(aText.size()));
  if (!fOut) throw EMsgFile("Cannot write the message to its file");
}

void TStreamWriter::SpilledBody(const TBody& aBody, uint64_t aFrom) {
  ForEachBlock(aBody, aFrom, kCopyBlock, [this](std::string_view aBlock) {
    Text(aBlock);
    return true;
  });
}

// ---------------------------------------------------------------------------
// TSinkWriter

void TSinkWriter::Text(std::string_view aText) {
  // Empty pieces are never handed on. Once the sink returns false, fWanted stays false for the
  // rest of the walk.
  if (fWanted && !aText.empty()) fWanted = fSink(aText);
}

void TSinkWriter::SpilledBody(const TBody& aBody, uint64_t aFrom) {
  if (!fWanted) return;
  ForEachBlock(aBody, aFrom, kCopyBlock, [this](std::string_view aBlock) {
    Text(aBlock);
    return fWanted;
  });
}

// ---------------------------------------------------------------------------
// TSocketWriter

TSocketWriter::TSocketWriter(TTcpSocket& aSock, TPart& aMaster, size_t aExpected)
    : fSock(aSock), fMaster(aMaster) {
  // Room for what is expected, up to what is collected before a write: a
  // small message goes out in one write without a large buffer per send.
  fBuf.reserve(std::min(aExpected, kCollect));
}

std::string_view TSocketWriter::WithinCap(std::string_view aText) const {
  // A limit below 1 means no limit. Otherwise the piece is cut to the room left: with limit 1000
  // and 900 sent, 100 of a 300-byte piece remain, and nothing once the limit is reached.
  if (fMaster.SockSendLimit < 1) return aText;
  const int64_t room = std::max<int64_t>(0, fMaster.SockSendLimit - fMaster.fSockBytesSent);
  return aText.substr(
      0, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(aText.size()))));
}

void TSocketWriter::Text(std::string_view aText) {
  aText = WithinCap(aText);
  if (aText.empty()) return;
  fMaster.fSockBytesSent += static_cast<int64_t>(aText.size());
  // The collected bytes are flushed first so the large piece cannot overtake them.
  if (aText.size() >= kCollect) {
    // A large piece (the received bytes of a message) goes out from where
    // it is, not through a copy.
    Flush();
    if (fOk && !fSock.SendString(aText)) fOk = false;
    return;
  }
  fBuf.append(aText);
  if (fBuf.size() >= kCollect) Flush();
}

void TSocketWriter::Flush() {
  if (fOk && !fBuf.empty() && !fSock.SendString(fBuf)) fOk = false;
  fBuf.clear();
}

void TSocketWriter::SpilledBody(const TBody& aBody, uint64_t aFrom) {
  if (fMaster.SkipLargeAttachments) return;
  Flush();
  ForEachBlock(aBody, aFrom, kBlock, [this](std::string_view aBlock) {
    aBlock = WithinCap(aBlock);
    if (!fOk || aBlock.empty()) return false;
    if (!fSock.SendString(aBlock)) fOk = false;
    fMaster.fSockBytesSent += static_cast<int64_t>(aBlock.size());
    // Paced: the pause after each block lets the receiving server drain.
    std::this_thread::sleep_for(kPauseAfterBlock);
    return fOk;
  });
}

bool TSocketWriter::Finish(std::string_view aTail) {
  fBuf.append(aTail);
  Flush();
  return fOk;
}
