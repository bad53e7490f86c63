// Body of a MIME part: its content as received, undecoded.
//
// Content grows in memory up to kSpillSize bytes; the line that would take it
// past that moves the whole content into a spill file in TmpPath (see
// msg_folders.h), and later lines go to the file. When the spill file cannot
// be created or written, the body stays in (or returns to) memory and the
// problem is logged: a message is never cut short for lack of a file.
//
// Threads: belongs to its part, and so to the one thread that owns the
// message; no locks.
// Errors: reading a spill file raises EMsgFile (only on an I/O error of the
// temporary folder); appending never raises except std::bad_alloc.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "service/msg/spill_file.h"

class TPart;
class TTcpSocket;

class TBody {
 public:
  static constexpr int64_t kSpillSize = 262144;

  explicit TBody(TPart* aPart) : fPart(aPart) {}
  TBody(const TBody&) = delete;
  TBody& operator=(const TBody&) = delete;

  TPart* Part() const { return fPart; }

  // The content in memory, or the whole spill file read into memory, or
  // empty when the body is spilled and the message skips large attachments.
  std::string Content() const;
  // Drops any spill file and keeps aContent in memory.
  void SetContent(std::string_view aContent);
  // Content decoded by the part's first Content-Transfer-Encoding field:
  // "quoted-printable" and "base64" (ignoring case, not trimmed) are decoded,
  // anything else is returned as it is.
  std::string ContentDecoded() const;

  // The in-memory content without a copy; empty when the body is spilled.
  std::string_view InMemory() const { return fContent; }

  int64_t Size() const { return fSize; }
  bool IsSpilled() const { return fFile != nullptr; }
  // Path of the spill file; empty while the content is in memory.
  std::string TmpFile() const { return fFile ? fFile->Path() : std::string(); }

  // Appends aLine and CRLF (the parser's way of adding a body line).
  // Appending does not mark the message changed: callers outside the parser
  // append only to parts they made (which marked it).
  void AppendLine(std::string_view aLine);
  // Appends bytes as they are (a line that arrives in pieces).
  void AppendRaw(std::string_view aData);

  // The content to a file stream (a spill file is copied whatever the
  // message's SkipLargeAttachments says); raises EMsgFile.
  void ToStream(std::ostream& aStream) const;
  // The content to a socket, counted against the master's send limit like
  // TPart::Send; false when a write failed.
  bool Send(TTcpSocket& aSock) const;

  // Up to aLen bytes of content from aOffset, from memory or the spill file;
  // returns how many.
  size_t ReadAt(uint64_t aOffset, char* aBuf, size_t aLen) const;

  // Takes over the content (and spill file) of aOther, which becomes empty.
  void TakeFrom(TBody& aOther);
  // Empties the content and deletes any spill file.
  void Clear();

 private:
  void Append(std::string_view aFirst, std::string_view aSecond);
  void StartSpill();
  void ReturnToMemory();
  std::string SpillBase() const;

  TPart* fPart;
  std::string fContent;
  int64_t fSize = 0;
  std::unique_ptr<TSpillFile> fFile;
  bool fSpillFailed = false;  // stay in memory from now on
};
