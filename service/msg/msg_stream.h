// TMsgStream: the streaming parser that builds a part tree from a message as
// it arrives, chunk by chunk, in any cut.
//
// Chunks are cut into lines at LF or CRLF, also when the two are cut across
// chunks; a CR that is not followed by LF is data, never a line end. Lines
// go to the header of the part being read until an empty line (lines that
// are not fields are kept as text lines), then to its body, or, for a
// multipart, to its preamble. A boundary line (RFC 2046: "--" + the boundary
// of an open multipart, optionally followed by spaces or tabs) starts a
// sub-part; "--" + boundary + "--" (the same padding allowed) closes that
// multipart, ends the multiparts inside it that were left open, and sends the
// lines after it to its epilogue; a closed multipart takes no more boundary
// lines. Every boundary line is kept as it came. The line "." (the end of the
// DATA phase) ends the message: it and everything after it are ignored.
//
// A parser that clears a root part (aClear, Clear, LoadFromFile) also keeps
// the bytes it reads on that root, each line with CRLF, so that an unchanged
// message goes out exactly as it came (see mime_part.h).
//
// Limits that keep any input from exhausting the process: the header of a
// part holds at most kMaxHeaderLines lines and kMaxHeaderBytes bytes; past
// either the message is marked HeaderTooLarge() and the parser keeps nothing
// more of it (a session refuses such a message). At most
// kMaxOpenMultiparts multiparts take part in boundary matching (a deeper or
// later one keeps its lines as its body, written back unchanged) and at most
// kMaxParts sub-parts are made (later boundary lines stay text of the current
// part). A body line that grows past kLongLine bytes without a line end goes
// to the body (and so to its spill file) piece by piece.
//
// Threads: a parser and the tree it fills belong to one thread. The parser
// may be dropped at any point; the tree built so far stays valid. Do not
// delete parts of the tree while a parser still writes into it.
// Errors: a malformed message never stops the parse; problems met inside it
// are recorded in Errors(). LoadFromFile and SaveToFile raise EMsgFile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

class TBody;
class TPart;
class THeaderField;

class TMsgStream {
 public:
  static constexpr size_t kFileBlock = 262144;
  static constexpr size_t kMaxOpenMultiparts = 100;
  static constexpr int kMaxParts = 10000;
  static constexpr size_t kLongLine = 65536;
  static constexpr size_t kMaxErrors = 100;
  static constexpr size_t kMaxHeaderLines = 10000;
  static constexpr size_t kMaxHeaderBytes = 1024 * 1024;

  // Attaches to aPart, whose RawSize becomes 0, in header mode; with aClear
  // the part is cleared first.
  explicit TMsgStream(TPart& aPart, bool aClear = false);
  TMsgStream(const TMsgStream&) = delete;
  TMsgStream& operator=(const TMsgStream&) = delete;

  TPart& Part() const { return *fRoot; }

  // A chunk of any size; its length is added to the message's RawSize.
  void Write(std::string_view aChunk);
  // Ends the input: a last line without a line end is taken as a line.
  void Finish();
  // One line without its line end.
  void WriteLine(std::string_view aLine);
  // Every line of aText (cut at CR, LF or CRLF; a last piece without a line
  // end counts as a line), without touching RawSize.
  void WriteLines(std::string_view aText);

  // Clears the parser and its part, then parses the file (read in blocks of
  // kFileBlock bytes) through Write and Finish. With aKeepStream the file
  // stays open until CloseStream or destruction. The part is untouched when
  // the file cannot be opened.
  void LoadFromFile(const std::string& aFilename, bool aKeepStream = false);
  // Writes the attached part to aFilename after CleanSavePath; the file must
  // lie in TmpPath or one of the SavePaths (see msg_folders.h). Missing
  // folders are created; an existing file is replaced.
  void SaveToFile(const std::string& aFilename);
  void CloseStream() { fStream.Reset(); }

  // Clears the attached part and starts over in header mode.
  void Clear();

  // The "." line was seen; further input is ignored.
  bool Ignoring() const { return fIgnore; }
  // The header of the current part has ended.
  bool InBody() const { return fDest == TWriteDest::wdBody; }
  // A header outgrew its limits; nothing more of the message was kept.
  bool HeaderTooLarge() const { return fHeaderTooLarge; }
  const std::vector<std::string>& Errors() const { return fErrors; }

 private:
  enum class TWriteDest { wdHeader, wdBody };
  enum class TBodyWriteDest { bwdPreamble, bwdEpilogue, bwdContent };

  void StartReceiving();
  void ReceiveLine(std::string_view aLine);
  void ReceiveBytes(std::string_view aBytes);
  void EndLine(std::string_view aLine);
  void Carry(std::string_view aPiece);
  void FlushLongLine();
  void HandleLine(std::string_view aLine);
  void HeaderLine(std::string_view aLine);
  bool HeaderWithinLimits(size_t aAdded);
  void EndHeader();
  void BodyLine(std::string_view aLine);
  void AppendBodyLine(std::string_view aLine);
  // Index in fStack of the multipart whose boundary line aLine is (the
  // innermost first), or -1; aClosing tells a closing line.
  int FindBoundaryOwner(std::string_view aLine, bool& aClosing) const;
  bool MayBeBoundaryLine(std::string_view aStart) const;
  void AddError(std::string aText);
  template <class Fn>
  void Guarded(Fn aFn);

  TPart* fRoot;
  TPart* fPart;
  TBody* fReceived = nullptr;  // where the root keeps the bytes read, or null
  TWriteDest fDest = TWriteDest::wdHeader;
  TBodyWriteDest fBodyDest = TBodyWriteDest::bwdContent;
  THeaderField* fLastField = nullptr;
  std::vector<TPart*> fStack;  // open multiparts, innermost last
  std::string fBuf;            // start of a line that has no line end yet (or its held CR)
  bool fLineStarted = false;   // the start of the current line already went to the body
  bool fIgnore = false;
  int fPartsAdded = 0;
  size_t fHeaderLines = 0;  // of the part being read
  size_t fHeaderBytes = 0;
  bool fHeaderTooLarge = false;
  bool fDeferReceive = false;  // the line being handled is kept with its chunk
  std::vector<std::string> fErrors;
  TUniqueFd fStream;
};
