// Files in and out of a part tree: attaching a file, extracting an
// attachment, saving the scan buffer.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/password_cipher.h"
#include "common/text_util.h"
#include "common/unique_fd.h"
#include "service/msg/codecs.h"
#include "service/msg/mime_part.h"
#include "service/msg/msg_folders.h"

namespace {

// Base64 turns every 3 bytes into 4 characters, so 57 bytes give exactly one 76-character line (57
// / 3 * 4 = 76).
constexpr size_t kBase64LineBytes = 57;  // encodes to one line of 76 characters
constexpr size_t kBase64Line = 76;
// A multiple of 57 (233472 bytes), so a full read encodes into whole lines with no partial line
// left over.
constexpr size_t kAttachReadBlock = kBase64LineBytes * 4096;
constexpr size_t kExtractReadBlock = 69984;
// The longest extension SaveBuf keeps; a longer one is cut to this many characters before
// filtering.
constexpr size_t kMaxSaveBufExt = 32;

// "=NextPart_" and a random (version 4) GUID, or a fixed text when the
// system gives no random bytes.
std::string NewBoundary() {
  unsigned char g[16];
  if (::getrandom(g, sizeof g, 0) != static_cast<ssize_t>(sizeof g)) {
    return "=NextPart_CV_Boundary";
  }
  // Byte 6 gets 4 as its high nibble and byte 8 gets binary 10 as its top two bits, the markings
  // of a random GUID; the text is then 10 + 36 = 46 characters, inside the 64-byte buffer.
  g[6] = static_cast<unsigned char>((g[6] & 0x0f) | 0x40);
  g[8] = static_cast<unsigned char>((g[8] & 0x3f) | 0x80);
  char text[64];
  std::snprintf(text, sizeof text,
                "=NextPart_%.2X%.2X%.2X%.2X-%.2X%.2X-%.2X%.2X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X",
                g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12],
                g[13], g[14], g[15]);
  return text;
}

// A file's name without its folder, fit for a quoted header parameter: a
// control byte or a double quote would end the header or the parameter.
std::string AttachmentName(const std::string& aPath) {
  // "/tmp/a.txt" gives "a.txt"; a path without a slash is used whole.
  const size_t slash = aPath.rfind('/');
  std::string name = slash == std::string::npos ? aPath : aPath.substr(slash + 1);
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"') c = '_';
  }
  return name;
}

std::string PlaceText(const TPart& aPart) {
  // Depth and index as two upper-case hex digits each, e.g. depth 1 and index 10 give "010A";
  // values above 255 take more digits. SpillBase in mime_body.cpp builds the same text.
  char place[32];
  std::snprintf(place, sizeof place, "%.2X%.2X", static_cast<unsigned>(aPart.Deep()),
                static_cast<unsigned>(aPart.Index()));
  return place;
}

std::string MessageIdOf(const TPart& aPart) {
  const std::string& id = aPart.MasterOrSelf().MsgId;
  // A message without an id uses "part" in its file names.
  return id.empty() ? std::string("part") : id;
}

// Reads what is left of aFd into aOut (appending) up to aWant bytes; returns
// false at the end of the file.
bool ReadSome(int aFd, std::string& aOut, size_t aWant, const std::string& aPath) {
  // The buffer grows by aWant before the read and is trimmed to what arrived; on an error it
  // shrinks back, so aOut keeps only the earlier data. A short read still returns true; only a
  // read of zero bytes ends the file.
  const size_t start = aOut.size();
  aOut.resize(start + aWant);
  for (;;) {
    const ssize_t got = ::read(aFd, aOut.data() + start, aWant);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      aOut.resize(start);
      throw EMsgFile("Cannot read file " + aPath + ": " + ErrnoText(errno));
    }
    aOut.resize(start + static_cast<size_t>(got));
    return got > 0;
  }
}

// Appends the file as base64 lines of 76 characters to aBody, the last line
// (possibly empty) included.
void EncodeFileInto(int aFd, const std::string& aPath, TBody& aBody) {
  std::string carry;
  bool more = true;
  while (more) {
    more = ReadSome(aFd, carry, kAttachReadBlock, aPath);
    // While reading goes on, only a multiple of 57 bytes is encoded and the rest waits in carry:
    // 100 bytes read give one 76-character line and leave 43 bytes. At the end of the file those
    // 43 bytes are encoded whole into a last line of 60 characters.
    const size_t whole = more ? carry.size() - carry.size() % kBase64LineBytes : carry.size();
    const std::string encoded = Base64Encode(std::string_view(carry).substr(0, whole));
    carry.erase(0, whole);
    size_t pos = 0;
    for (; pos + kBase64Line <= encoded.size(); pos += kBase64Line) {
      aBody.AppendLine(std::string_view(encoded).substr(pos, kBase64Line));
    }
    // The last line is appended even when empty: a 57-byte file gives one full line and then an
    // empty one.
    if (!more) aBody.AppendLine(std::string_view(encoded).substr(pos));
  }
}

// Copies the body to aFd, base64-decoded when aDecode.
void WriteBodyTo(const TBody& aBody, bool aDecode, int aFd, const std::string& aPath) {
  // The body is read in fixed blocks at growing offsets; a block shorter than the request is the
  // last, and a body whose size is an exact multiple ends with an empty read. The decoder carries
  // incomplete groups across blocks, and Finish runs only on the last one.
  std::string block(kExtractReadBlock, '\0');
  std::string decoded;
  TBase64Decoder decoder;
  for (uint64_t offset = 0;; offset += kExtractReadBlock) {
    const size_t got = aBody.ReadAt(offset, block.data(), kExtractReadBlock);
    const std::string_view data(block.data(), got);
    if (aDecode) {
      decoded.clear();
      decoder.Feed(data, decoded);
      if (got < kExtractReadBlock) decoder.Finish(decoded);
      WriteAll(aFd, decoded, aPath);
    } else {
      WriteAll(aFd, data, aPath);
    }
    if (got < kExtractReadBlock) break;
  }
}

}  // namespace

void TPart::AttachFile(const std::string& aFilename) {
  TUniqueFd fd(::open(aFilename.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0) {
    throw EMsgFile("Cannot open file " + aFilename + ": " + ErrnoText(errno));
  }
  // Only regular files are attached; a folder or device is refused before the part tree changes.
  if (!S_ISREG(info.st_mode)) throw EMsgFile("Cannot attach " + aFilename + ": not a file");

  // A single-part message becomes multipart/mixed: its header and body move into a new first
  // child, and the part itself gets a fresh boundary.
  if (!IsMultipart()) {
    fHeaderEnded = true;
    TPart& first = AddPart();
    first.Header.SetAsText(Header.AsText());
    first.Body.TakeFrom(Body);
    const std::string boundary = NewBoundary();
    Header.SetBoundary(boundary);
    Header.SetField("Content-Type", "multipart/mixed; boundary=\"" + boundary + "\"");
  }

  TPart& file = AddPart();
  // When encoding throws, the partly filled file part is removed before the exception goes on; the
  // conversion to multipart above stays.
  try {
    EncodeFileInto(fd.Get(), aFilename, file.Body);
  } catch (...) {
    DeletePart(PartCount() - 1);
    throw;
  }
  file.Header.AppendField("Content-Type", "application/file");
  file.Header.AppendField("Content-Disposition",
                          "attachment;\r\n\tfilename=\"" + AttachmentName(aFilename) + "\"");
  file.Header.AppendField("Content-Transfer-Encoding", "base64");
}

std::string TPart::ExtractAttach(bool aKeepExt) {
  if (!IsAttach) return {};
  // Extracted files are remembered per suffix: a remembered file that still exists is returned
  // without writing; a vanished one is forgotten and written again.
  const std::string suffix = aKeepExt ? SafeFileExtension(Filename) : std::string(".tmp");
  for (auto it = fExtractedFiles.begin(); it != fExtractedFiles.end(); ++it) {
    if (it->suffix != suffix) continue;
    if (::access(it->path.c_str(), F_OK) == 0) return it->path;
    fExtractedFiles.erase(it);  // removed behind our back: write it again
    break;
  }
  // The name is "<TmpPath><msgid>-<place>", and CreateUniqueFile puts the final unique path into
  // path.
  const std::string base = MsgFolders()->TmpPath + MessageIdOf(*this) + "-" + PlaceText(*this);
  std::string path;
  TUniqueFd fd(CreateUniqueFile(base, suffix, path));
  // The entry is recorded before writing so the failure path can pop it off and unlink the file.
  fExtractedFiles.push_back({suffix, path});
  try {
    // Only base64, matched ignoring case, is decoded; any other encoding is written as stored.
    const bool decode = SameText(Header.FieldByName("Content-Transfer-Encoding"), "base64");
    WriteBodyTo(Body, decode, fd.Get(), path);
    // Close is checked because a write error may only show when the file is closed.
    if (fd.Close() != 0) throw EMsgFile("Cannot write file " + path + ": " + ErrnoText(errno));
  } catch (...) {
    ::unlink(path.c_str());
    fExtractedFiles.pop_back();
    throw;
  }
  return path;
}

std::string TMsg::SaveBuf(std::string_view aExt, size_t aBytes) {
  // An empty extension becomes "tmp"; every byte other than a letter, digit, '-', '_' or '.'
  // becomes '_', so no '/' from aExt reaches the path.
  std::string ext = aExt.empty() ? std::string("tmp") : std::string(aExt.substr(0, kMaxSaveBufExt));
  for (char& c : ext) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    if (!safe) c = '_';
  }
  // The path depends only on MsgId and the extension, so calls with the same extension share one
  // file.
  const std::string path = MsgFolders()->TmpPath + "$" + MsgId + "." + ext;
  if (std::find(fTmpFiles.begin(), fTmpFiles.end(), path) == fTmpFiles.end()) {
    fTmpFiles.push_back(path);
  }
  // O_EXCL leaves an existing file untouched: its path is returned as it is. A new file is made
  // with mode 0600.
  TUniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    if (errno == EEXIST) return path;
    throw EMsgFile("Cannot create file " + path + ": " + ErrnoText(errno));
  }
  // A byte count of 0 means the whole scan buffer; larger counts are capped at kScanBufSize.
  const size_t wanted = aBytes == 0 ? kScanBufSize : std::min(aBytes, kScanBufSize);
  try {
    WriteAll(fd.Get(), std::string_view(SNFBuf).substr(0, wanted), path);
    if (fd.Close() != 0) throw EMsgFile("Cannot write file " + path + ": " + ErrnoText(errno));
  } catch (...) {
    ::unlink(path.c_str());  // a later call must not find a cut-short copy
    throw;
  }
  return path;
}
