#include "service/proxy/data_reader.h"

#include <cstring>

void TDataReader::Reset() {
  fHeld.clear();
  fLineEmpty = true;
  fAfterBareLF = false;
}

size_t TDataReader::Read(std::string_view aChunk, std::string& aOut) {
  // Lines that pass unchanged (whole in this chunk, ended by CR LF, not
  // ".") are handed on together, from `span` on, in one append.
  size_t span = 0;
  size_t pos = 0;
  while (pos < aChunk.size()) {
    const void* found = std::memchr(aChunk.data() + pos, '\n', aChunk.size() - pos);
    if (found == nullptr) break;
    const auto lf = static_cast<size_t>(static_cast<const char*>(found) - aChunk.data());
    const std::string_view line = aChunk.substr(pos, lf - pos);
    if (fHeld.empty() && fLineEmpty && line.ends_with('\r') && line != ".\r") {
      fAfterBareLF = false;
      pos = lf + 1;
      continue;
    }
    aOut.append(aChunk.substr(span, pos - span));
    if (LineEnd(line, aOut)) {
      Reset();
      return lf + 1;
    }
    pos = span = lf + 1;
  }
  aOut.append(aChunk.substr(span, pos - span));
  if (pos < aChunk.size()) Partial(aChunk.substr(pos), aOut);
  return std::string_view::npos;
}

// A piece of the current line without its LF (more may follow).
void TDataReader::Partial(std::string_view aPiece, std::string& aOut) {
  if (fLineEmpty && fHeld.size() + aPiece.size() <= 2) {
    const std::string start = fHeld + std::string(aPiece);
    if (start == "." || start == ".\r" || start == "\r") {
      fHeld = start;
      return;
    }
  }
  aOut.append(fHeld);
  fHeld.clear();
  // A last CR may be the first half of the line's CR LF.
  if (aPiece.ends_with('\r')) {
    aOut.append(aPiece.substr(0, aPiece.size() - 1));
    fHeld.assign(1, '\r');
  } else {
    aOut.append(aPiece);
  }
  fLineEmpty = false;
}

// The rest of the current line, up to its LF. True at the end of data.
bool TDataReader::LineEnd(std::string_view aPiece, std::string& aOut) {
  std::string joined;
  if (!fHeld.empty()) {
    joined = fHeld;
    joined.append(aPiece);
    aPiece = joined;
  }
  const bool crlf = aPiece.ends_with('\r');
  if (crlf) aPiece.remove_suffix(1);
  if (fLineEmpty && aPiece == ".") {
    if (crlf && !fAfterBareLF) return true;
    aOut.append("..\r\n");
  } else {
    aOut.append(aPiece).append("\r\n");
  }
  fHeld.clear();
  fLineEmpty = true;
  fAfterBareLF = !crlf;
  return false;
}
