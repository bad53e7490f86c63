// The MIME message model: a tree of parts, each with a header and a body (or,
// for a multipart, a preamble, sub-parts and an epilogue). TMsg is the root
// of a received message. A gateway must be invisible unless told to act, so
// the model is built for exact round trips, not interpretation.
//
// The root of a parsed message keeps the bytes it received (each line with
// CRLF, dot-stuffing kept, the final "." line not included): in memory, or in
// a spill file once they pass TBody::kSpillSize. Every operation that changes
// the tree marks the message changed (see Changes()); the parser's own
// building does not. Output of the root:
//   - nothing changed: the received bytes, as they are;
//   - only the root's header changed: that header, then the received bytes
//     from the end of the received header on (its empty line and the body);
//   - anything else: the tree, which keeps every byte it did not change:
//     lines of a header that are not fields, the header's empty line (or its
//     absence), each boundary line as received, a closing boundary only when
//     one came, preamble, epilogue and body lines.
// Output of a part from the tree: header text, the empty line, then for a
// multipart (a part whose header has a Boundary) the preamble, the opening
// boundary line and the sub-part for each sub-part, the closing boundary line
// and the epilogue; else the body. Boundary lines the parser did not see are
// made as "--" boundary and "--" boundary "--".
//
// Files: large bodies spill into TmpPath; ExtractAttach and TMsg::SaveBuf
// write there too. Every file a part writes is deleted when the part is
// cleared or destroyed (SaveBuf files on destruction).
//
// Threads: a message tree belongs to one thread at a time and has no locks.
// LiveParts() and message ids may be used from any thread.
// Errors: file operations raise EMsgFile (msg_folders.h); list access out of
// range raises std::out_of_range; Send reports socket errors by its result.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/msg/mime_body.h"
#include "service/msg/mime_header.h"

class TTcpSocket;

class TPart {
 public:
  // A part below aOwner (none for a root) in the message aMaster (none for a
  // part made on its own; a TMsg is its own master).
  explicit TPart(TPart* aOwner = nullptr, TPart* aMaster = nullptr);
  virtual ~TPart();
  TPart(const TPart&) = delete;
  TPart& operator=(const TPart&) = delete;

  THeader Header{this};
  TBody Body{this};

  // Lines before the first boundary line and after the closing boundary
  // line, each with CRLF.
  const std::string& Preamble() const { return fPreamble; }
  const std::string& Epilogue() const { return fEpilogue; }
  void SetPreamble(std::string_view aText);
  void SetEpilogue(std::string_view aText);
  bool IsAttach = false;
  std::string Filename;               // attachment name from Content-Type or Content-Disposition
  std::string MsgId;                  // set on a TMsg only
  std::string Data;                   // free for callers, never interpreted
  int64_t RawSize = 0;                // bytes a parser was given for this message
  TTcpSocket* Sock = nullptr;         // where Send() writes; the master's is used
  int64_t SockSendLimit = 0;          // cap on bytes of one Send; 0 = none
  bool SkipLargeAttachments = false;  // leave spilled bodies out of AsText and Send

  TPart* Owner() const { return fOwner; }
  TPart* Master() const { return fMaster; }
  // The master, or this part when it has none (where message-wide settings
  // and counters are kept).
  TPart& MasterOrSelf() { return fMaster ? *fMaster : *this; }
  const TPart& MasterOrSelf() const { return fMaster ? *fMaster : *this; }
  // True for a part without a master link (so false for a TMsg, which is its
  // own master).
  bool IsMaster() const { return fMaster == nullptr; }
  // The top of the tree this part belongs to (the part itself for a root).
  TPart& Root();
  const TPart& Root() const;
  int Deep() const { return fDeep; }
  // Position in the owner's list when the part was added; deleting an earlier
  // sibling does not renumber it.
  int Index() const { return fIndex; }
  bool IsMultipart() const { return !Header.Boundary().empty(); }

  TPart& AddPart();
  void DeletePart(int aIndex);
  TPart& PartByIndex(int aIndex) const { return *fParts.at(static_cast<size_t>(aIndex)); }
  int PartCount() const { return static_cast<int>(fParts.size()); }

  // Empties header, body, preamble, epilogue, IsAttach, Filename and RawSize,
  // destroys the sub-parts and deletes extracted files.
  void Clear();

  // How much of a message changed since it was received.
  enum class TChanges { None, RootHeader, Tree };
  // The state of the whole message (kept on the root).
  TChanges Changes() const { return Root().fChanges; }
  // The message (this part's master) no longer matches what it received:
  // aRootHeaderOnly when only the root's header changed. Ignored while a
  // parser builds the tree. Every mutating operation of the model calls it.
  void MarkChanged(bool aRootHeaderOnly = false);
  // The part's header was ended by an empty line (always true for parts
  // made by code; false for a parsed part whose input ended inside the
  // header).
  bool HeaderEnded() const { return fHeaderEnded; }

  std::string AsText() const;
  // The output made from the tree, as if the message had changed (for tests
  // and diagnostics: an unchanged message gives the same bytes).
  std::string TreeText() const;
  // Clear, then parse aText into this part.
  void SetAsText(std::string_view aText);
  // Length of the output (spilled bodies counted even when skipped).
  int64_t Size() const;
  // Writes the output to aStream; spilled bodies are always included.
  void ToStream(std::ostream& aStream) const;
  // Hands the output to aSink piece by piece (spilled bodies always
  // included) until it returns false.
  void ForEachPiece(const std::function<bool(std::string_view)>& aSink) const;
  // Writes the output to aSock in large blocks, counting against the
  // master's SockSendLimit; false when a write failed (the rest is skipped).
  virtual bool Send(TTcpSocket& aSock);
  // Send to the master's Sock; false when there is none.
  bool Send();

  // IsAttach of this part or of one of its direct sub-parts.
  bool HasAttach() const;
  // ContentDecoded of the first part, depth first, whose Content-Type value
  // (as stored; "text/plain" without one) contains aType ignoring case.
  std::string GetText(std::string_view aType) const;
  // MD5 (lower-case hex) of a fixed salt, Message-ID, From and To.
  std::string GetHash() const;
  // X-CV-Sign, trimmed, equals GetHash().
  bool IsSigned() const;
  // The tree as indented text, for diagnostics.
  std::string Schema() const;

  // Makes this part a multipart/mixed (its body moves to a first sub-part)
  // when it is not one, and adds the file as a base64 attachment. Raises
  // EMsgFile when the file cannot be read; the part is then unchanged.
  void AttachFile(const std::string& aFilename);
  // Writes the attachment's content (base64-decoded when its first
  // Content-Transfer-Encoding says so) to a new file in TmpPath, named by the
  // message id, Deep and Index and the extension of Filename (aKeepExt) or
  // ".tmp", and returns its path; the same path again on later calls. Empty
  // when the part is not an attachment.
  std::string ExtractAttach(bool aKeepExt);

  // Expires when the part is destroyed: code that keeps a plain pointer to
  // the part beyond the call that gave it (the script wrappers) holds this
  // and checks it before each use.
  std::weak_ptr<const void> LifeToken() const;

 protected:
  int64_t fSockBytesSent = 0;

 private:
  friend class TPartWriter;
  friend class TSocketWriter;
  friend class TMsgStream;
  friend class TParseScope;

  // The received bytes to write instead of the tree, or null when the tree
  // must be written (changed, never received, or large bodies skipped).
  const TBody* ReceivedSource() const;
  int64_t ReceivedHeaderEnd() const;
  int64_t TreeSize() const;
  // Boundary lines as written, without CRLF: as received when they still
  // carry the current boundary, else made.
  std::string OpenLineOf(const TPart& aSub) const;
  std::string CloseLine() const;

  TPart* fOwner;
  TPart* fMaster;
  int fDeep;
  int fIndex = 0;
  std::vector<std::unique_ptr<TPart>> fParts;
  std::string fPreamble;
  std::string fEpilogue;
  bool fHeaderEnded = true;
  std::string fOpenLine;   // the boundary line that opened this part, as received
  std::string fCloseLine;  // the closing boundary line of this multipart, as received
  // Parsed multiparts without a closing line keep it missing; multiparts
  // made (or given parts) by code get one.
  bool fCloseMissing = false;

  void StartReceiving();

  // Message-wide state, kept on the root.
  TChanges fChanges = TChanges::Tree;
  int fParseDepth = 0;      // a parser is building the tree
  bool fReceiving = false;  // fReceived holds the bytes the tree was parsed from
  int64_t fHeaderEnd = -1;  // offset in fReceived where the root's header ended
  std::unique_ptr<TBody> fReceived;
  struct TExtracted {
    std::string suffix;  // ".tmp" or the attachment's own extension
    std::string path;
  };
  std::vector<TExtracted> fExtractedFiles;

  void DeleteExtractedFiles();

  mutable std::shared_ptr<const char> fLife;  // made on the first LifeToken()
};

// Root of a received message; its own master, with a fresh id.
class TMsg : public TPart {
 public:
  static constexpr size_t kScanBufSize = 65536;

  explicit TMsg(TTcpSocket* aSock = nullptr);
  ~TMsg() override;

  // The first 64 KB of the DATA stream as received, for scanners that take
  // the raw start of a message.
  std::string SNFBuf;
  size_t SNFBufPos() const { return SNFBuf.size(); }
  // Appends to SNFBuf up to kScanBufSize bytes; the rest is ignored.
  void AddToScanBuf(std::string_view aChunk);
  // Writes the first aBytes bytes of SNFBuf (all when 0; never more than it
  // holds) to TmpPath + "$" + MsgId + "." + aExt (".tmp" for an empty aExt)
  // unless that file exists, and returns the path.
  std::string SaveBuf(std::string_view aExt, size_t aBytes);

  using TPart::Send;
  bool Send(TTcpSocket& aSock) override;
  // Send followed by aEnd (the end-of-data line of SMTP) in the same writes,
  // so a short message and its end go out in one; aEnd is sent whatever the
  // SockSendLimit and is not counted against it.
  bool Send(TTcpSocket& aSock, std::string_view aEnd);

 private:
  std::vector<std::string> fTmpFiles;  // written by SaveBuf
};

// Marks a parser at work on the message of a part: changes made meanwhile
// are the parser building the tree, not changes to the message.
class TParseScope {
 public:
  explicit TParseScope(TPart& aPart) : fRoot(aPart.Root()) { ++fRoot.fParseDepth; }
  ~TParseScope() { --fRoot.fParseDepth; }
  TParseScope(const TParseScope&) = delete;
  TParseScope& operator=(const TParseScope&) = delete;

 private:
  TPart& fRoot;
};

// Number of TPart objects in the process.
int64_t LiveParts();
