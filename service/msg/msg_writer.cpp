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
  WriteHeader(aPart.Header);
  Text("\r\n");
  if (!aPart.IsMultipart()) {
    WriteBody(aPart.Body);
    return;
  }
  const std::string& boundary = aPart.Header.Boundary();
  Text(aPart.Preamble);
  for (const auto& sub : aPart.fParts) {
    Text("--");
    Text(boundary);
    Text("\r\n");
    Write(*sub);
  }
  Text("--");
  Text(boundary);
  Text("--\r\n");
  Text(aPart.Epilogue);
}

void TPartWriter::WriteBody(const TBody& aBody) {
  if (aBody.IsSpilled()) {
    SpilledBody(aBody);
  } else {
    Text(aBody.InMemory());
  }
}

void TPartWriter::WriteHeader(const THeader& aHeader) {
  for (int i = 0; i < aHeader.FieldCount(); ++i) {
    const THeaderField& field = aHeader.FieldByIndex(i);
    if (field.Ignore) continue;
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
void TPartWriter::ForEachBlock(const TBody& aBody, size_t aBlock, Sink aSink) {
  std::string block(aBlock, '\0');
  for (uint64_t offset = 0;; offset += aBlock) {
    const size_t got = aBody.ReadAt(offset, block.data(), aBlock);
    if (got > 0 && !aSink(std::string_view(block.data(), got))) break;
    if (got < aBlock) break;
  }
}

// ---------------------------------------------------------------------------
// TStringWriter

void TStringWriter::SpilledBody(const TBody& aBody) {
  if (fSkipSpilled) return;
  const size_t start = fOut.size();
  fOut.resize(start + static_cast<size_t>(aBody.Size()));
  fOut.resize(start + aBody.ReadAt(0, fOut.data() + start, static_cast<size_t>(aBody.Size())));
}

// ---------------------------------------------------------------------------
// TStreamWriter

void TStreamWriter::Text(std::string_view aText) {
  fOut.write(aText.data(), static_cast<std::streamsize>(aText.size()));
  if (!fOut) throw EMsgFile("Cannot write the message to its file");
}

void TStreamWriter::SpilledBody(const TBody& aBody) {
  ForEachBlock(aBody, kCopyBlock, [this](std::string_view aBlock) {
    Text(aBlock);
    return true;
  });
}

// ---------------------------------------------------------------------------
// TSocketWriter

TSocketWriter::TSocketWriter(TTcpSocket& aSock, TPart& aMaster, size_t aExpected)
    : fSock(aSock), fMaster(aMaster) {
  // Room for what is expected (a block at most): a small message does not
  // take a whole block's worth of heap per send.
  fBuf.reserve(std::min(aExpected, kBlock));
}

bool TSocketWriter::CapReached() const {
  return fMaster.SockSendLimit >= 1 && fMaster.fSockBytesSent >= fMaster.SockSendLimit;
}

void TSocketWriter::Text(std::string_view aText) {
  if (aText.empty() || CapReached()) return;
  fBuf.append(aText);
  fMaster.fSockBytesSent += static_cast<int64_t>(aText.size());
  if (fBuf.size() >= kBlock) Flush();
}

void TSocketWriter::Flush() {
  if (fOk && !fBuf.empty() && !fSock.SendString(fBuf)) fOk = false;
  fBuf.clear();
}

void TSocketWriter::SpilledBody(const TBody& aBody) {
  if (fMaster.SkipLargeAttachments) return;
  Flush();
  ForEachBlock(aBody, kBlock, [this](std::string_view aBlock) {
    if (!fOk || CapReached()) return false;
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
