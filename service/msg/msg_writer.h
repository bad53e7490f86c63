// Writers of the message model: one walk over a part tree (TPartWriter) that
// hands its pieces to a string, a file stream or a socket. Used by TPart's
// AsText, ToStream and Send; not meant for other callers.
//
// Threads: a writer lives for one call on the thread that owns the message.
// Errors: TStreamWriter raises EMsgFile when the stream fails; reading a
// spill file raises EMsgFile; TSocketWriter records a failed send and skips
// the rest (see Ok()).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

class TBody;
class THeader;
class TPart;
class TTcpSocket;

class TPartWriter {
 public:
  virtual ~TPartWriter() = default;
  // The part's output: a root's received bytes where the message allows
  // (see mime_part.h), else the tree.
  void Write(const TPart& aPart);
  // The output made from the tree alone.
  void WriteTree(const TPart& aPart);
  // The body alone from byte aFrom on: its content in memory, or its spill
  // file.
  void WriteBody(const TBody& aBody, uint64_t aFrom = 0);

 protected:
  virtual void Text(std::string_view aText) = 0;
  // A body whose content lives in its spill file, from byte aFrom on.
  virtual void SpilledBody(const TBody& aBody, uint64_t aFrom) = 0;
  // Reads a spilled body from aFrom in blocks of aBlock bytes and hands
  // each to aSink until a short block, or until aSink returns false.
  template <class Sink>
  static void ForEachBlock(const TBody& aBody, uint64_t aFrom, size_t aBlock, Sink aSink);

 private:
  void WriteHeader(const THeader& aHeader);
};

// AsText: the output in a string.
class TStringWriter final : public TPartWriter {
 public:
  TStringWriter(std::string& aOut, bool aSkipSpilled) : fOut(aOut), fSkipSpilled(aSkipSpilled) {}

 protected:
  void Text(std::string_view aText) override { fOut.append(aText); }
  void SpilledBody(const TBody& aBody, uint64_t aFrom) override;

 private:
  std::string& fOut;
  bool fSkipSpilled;
};

// ToStream: to a file stream; spilled bodies are always copied.
class TStreamWriter final : public TPartWriter {
 public:
  explicit TStreamWriter(std::ostream& aOut) : fOut(aOut) {}

 protected:
  void Text(std::string_view aText) override;
  void SpilledBody(const TBody& aBody, uint64_t aFrom) override;

 private:
  std::ostream& fOut;
};

// ForEachPiece: to a function, spilled bodies in blocks; once the function
// returns false, nothing more is handed to it.
class TSinkWriter final : public TPartWriter {
 public:
  explicit TSinkWriter(const std::function<bool(std::string_view)>& aSink) : fSink(aSink) {}

 protected:
  void Text(std::string_view aText) override;
  void SpilledBody(const TBody& aBody, uint64_t aFrom) override;

 private:
  const std::function<bool(std::string_view)>& fSink;
  bool fWanted = true;
};

// Send: to a socket in large writes. Small pieces are collected up to
// kCollect bytes, larger ones are written where they lie;
// a spilled body goes in blocks of kBlock bytes with a short pause after
// each. With a send limit, no more than that many bytes go out by this Send.
// After a failed write nothing more is sent.
class TSocketWriter final : public TPartWriter {
 public:
  static constexpr size_t kBlock = 262144;
  // Pieces are collected up to this many bytes before a write; a larger
  // piece is written as it is.
  static constexpr size_t kCollect = 65536;

  // aExpected: about how many bytes the send will hand over.
  TSocketWriter(TTcpSocket& aSock, TPart& aMaster, size_t aExpected = kBlock);
  // Sends what is still collected, then aTail, in one write when they fit a
  // block; false when any write failed.
  bool Finish(std::string_view aTail = {});

 protected:
  void Text(std::string_view aText) override;
  void SpilledBody(const TBody& aBody, uint64_t aFrom) override;

 private:
  std::string_view WithinCap(std::string_view aText) const;
  void Flush();

  TTcpSocket& fSock;
  TPart& fMaster;
  std::string fBuf;
  bool fOk = true;
};
