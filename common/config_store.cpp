/*
 * Keeps XML configuration files in pugixml documents and writes them back durably. Load compares
 * the file's stamp with the one recorded at the last load or save, parses only a changed file into
 * a fresh document, swaps it in and then runs the subclass's FindNodes, which binds nodes through
 * BindNode. Problems flow through ReportError into fLoadError and the callback. Save brackets
 * WriteFile with the write hooks and records the new stamp, so the next Load skips the file it
 * just wrote. The free helpers read and set nodes and attributes, logging absent items as
 * warnings.
 */
#include "common/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "common/log_sink.h"
#include "common/text_util.h"
#include "common/unique_fd.h"

namespace fs = std::filesystem;

namespace {

// Written by hand because the save uses format_no_declaration, so each saved text starts with
// exactly one declaration.
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
constexpr unsigned kParseOptions = pugi::parse_default;
constexpr unsigned kSaveOptions = pugi::format_indent | pugi::format_no_declaration;

// Reads errno at call time, so it must run right after the failing call, before anything else can
// change errno.
std::string SysError(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + std::strerror(errno);
}

std::string ParseErrorText(const pugi::xml_parse_result& result) {
  return std::string(result.description()) + " at offset " + std::to_string(result.offset);
}

// Parses a file or text into a fresh document; nullptr and an error text when
// it is not well-formed XML with a root element.
template <class LoadFn>
std::unique_ptr<pugi::xml_document> ParseDocument(LoadFn load, std::string& error) {
  // A fresh document per parse means a failure leaves the caller's current document untouched.
  auto doc = std::make_unique<pugi::xml_document>();
  const pugi::xml_parse_result result = load(*doc);
  if (!result) {
    error = ParseErrorText(result);
    return nullptr;
  }
  if (!doc->document_element()) {
    error = "no root element";
    return nullptr;
  }
  return doc;
}

std::string DocumentText(const pugi::xml_document& doc) {
  std::ostringstream out;
  out << kDeclaration;
  doc.save(out, "  ", kSaveOptions, pugi::encoding_utf8);
  return out.str();
}

// write may accept only part of the buffer; the loop resumes from the first unwritten byte and
// retries calls cut short by a signal (EINTR).
void WriteAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(SysError("Can't write", path));
    }
    done += static_cast<size_t>(n);
  }
}

// Flushes the folder entry after a rename so the new name survives a crash; a bare file name has
// an empty parent, hence ".". A folder that cannot be opened is skipped silently.
void SyncFolderOf(const std::string& path) {
  const std::string folder = fs::path(path).parent_path().string();
  TUniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) ::fsync(dir.Get());
}

// Function-local static: one mutex shared by every TGlobalSyncConfig instance, created on first
// use.
std::mutex& GlobalFileLock() {
  static std::mutex lock;
  return lock;
}

void WarnMissing(const char* kind, const char* name) {
  LogWarning(std::string("The ") + kind + " '" + name + "' not found");
}

}  // namespace

// Folds seconds and nanoseconds into one count: 1 s plus 500000000 ns gives 1500000000. A failed
// stat or a non-regular file yields the zero stamp, which Known() reports as unknown.
TFileStamp ReadFileStamp(const std::string& fileName) {
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  TFileStamp stamp;
  stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.size = static_cast<int64_t>(st.st_size);
  return stamp;
}

TSimpleConfig::TSimpleConfig(std::string rootName, std::string fileName, bool mustExist)
    : fMustExist(mustExist), fFilename(std::move(fileName)), fRootName(std::move(rootName)) {
  ResetDocument();
}

// A fresh document always gets the root element named at construction, so Root() is never null
// after this.
void TSimpleConfig::ResetDocument() {
  fXml = std::make_unique<pugi::xml_document>();
  fXml->append_child(fRootName.c_str());
}

// Clearing the stamp forces the next Load to read the new file even if its time and size match the
// old one.
void TSimpleConfig::SetFilename(const std::string& fileName) {
  fFilename = fileName;
  fModified = {};
}

// Only the first message of a Load is kept in fLoadError; every message still reaches the
// callback.
void TSimpleConfig::ReportError(const std::string& message) const {
  if (fLoadError.empty()) fLoadError = message;
  if (fCB) fCB(message);
}

bool TSimpleConfig::Load() {
  fIsLoaded = false;
  fLoadError.clear();
  std::error_code ec;
  if (!fs::exists(fFilename, ec)) {
    if (fMustExist) {
      ReportError("Can't open '" + fFilename + "'");
      return false;
    }
    ResetDocument();
    SetDefaults();
    try {
      // The missing optional file is written with the defaults so later loads find it; a save
      // failure is only reported, and FindNodes still runs on the default document.
      Save();
    } catch (const std::exception& e) {
      ReportError("Can't save XML file: " + fFilename + ", error: " + e.what());
    }
  } else {
    // The read hooks bracket both the stamp check and the parse; each path below calls EndRead
    // before leaving.
    BeginRead();
    const TFileStamp stamp = ReadFileStamp(fFilename);
    // An unknown time never counts as unchanged: such a file is always read.
    if (stamp.Known() && stamp == fModified) {
      EndRead();
      // An unchanged file skips parsing and FindNodes; the nodes bound at the previous load still
      // point into the same document.
      return true;
    }
    std::string error;
    auto doc = ParseDocument(
        [this](pugi::xml_document& d) { return d.load_file(fFilename.c_str(), kParseOptions); },
        error);
    if (doc) {
      // A failed read keeps the previous document, so a broken file can never
      // leave the subclass without its root element.
      fXml = std::move(doc);
      fIsLoaded = true;
      // Recorded only after a good parse, so a broken file is read again on every Load until it
      // parses.
      fModified = stamp;
    } else {
      ReportError("Can't load XML file: " + fFilename + ", error: " + error);
    }
    EndRead();
  }
  try {
    // Runs after every read, good or failed, so after a failed parse it binds against the previous
    // document.
    return FindNodes();
  } catch (const EConfig&) {
    return false;  // already described by the exception's own message
  } catch (const std::exception& e) {
    ReportError("Can't parse XML file: " + fFilename + ", error: " + e.what());
    return false;
  }
}

void TSimpleConfig::Save() {
  BeginWrite();
  try {
    WriteFile();
    // Stamp of the file just written, so the next Load sees it as unchanged. Not reached on
    // failure, which keeps the old stamp.
    fModified = ReadFileStamp(fFilename);
  } catch (...) {
    // The write hook is released on both paths before the exception leaves.
    EndWrite();
    throw;
  }
  EndWrite();
}

void TSimpleConfig::WriteFile() const {
  const std::string text = DocumentText(*fXml);
  // Temporary name beside the target: mkostemp replaces the six X's with a unique suffix, and
  // rename replaces atomically only within one filesystem.
  std::string tmpName = fFilename + ".XXXXXX";
  TUniqueFd fd(::mkostemp(tmpName.data(), O_CLOEXEC));
  if (!fd.Valid()) throw std::runtime_error(SysError("Can't create", tmpName));
  // Any failure after creation removes the temporary file before rethrowing.
  try {
    ::fchmod(fd.Get(), fPrivateFile ? 0600 : 0644);
    WriteAll(fd.Get(), text, tmpName);
    // Data reaches the disk before the rename, so the target is either the old file or the
    // complete new one.
    if (::fsync(fd.Get()) != 0 || fd.Close() != 0) {
      throw std::runtime_error(SysError("Can't flush", tmpName));
    }
    if (::rename(tmpName.c_str(), fFilename.c_str()) != 0) {
      throw std::runtime_error(SysError("Can't replace", fFilename));
    }
  } catch (...) {
    ::unlink(tmpName.c_str());
    throw;
  }
  SyncFolderOf(fFilename);
}

std::string TSimpleConfig::ToText() const {
  return DocumentText(*fXml);
}

void TSimpleConfig::ReplaceDocument(const std::string& text) {
  std::string error;
  auto doc = ParseDocument(
      [&text](pugi::xml_document& d) {
        return d.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
      },
      error);
  // The current document is replaced only after the new text parsed with a root element.
  if (!doc) throw EConfig("Can't parse XML text, error: " + error);
  fXml = std::move(doc);
}

void TSimpleConfig::BindNode(bool& ok, pugi::xml_node parent, bool required, bool quiet,
                             pugi::xml_node& node, const char* name) {
  // Once a bind has failed, later binds sharing the same flag do nothing, so a chain of calls
  // stops at the first missing required node.
  if (!ok) return;
  // A null parent, such as an optional node that was not found, yields a null node.
  node = parent ? parent.child(name) : pugi::xml_node();
  if (node || !required) return;
  ok = false;
  if (quiet) return;
  const std::string message =
      std::string("Can't find '") + name + "' node, file: '" + fFilename + "'";
  // Without a callback the message is recorded and thrown as EConfig, which Load turns into false
  // without reporting it again; with one, it is reported and FindNodes goes on.
  if (!fCB) {
    if (fLoadError.empty()) fLoadError = message;
    throw EConfig(message);
  }
  ReportError(message);
}

bool TSynchConfig::Load() {
  // The write lock covers the whole load, FindNodes included, so no reader sees a half-bound
  // configuration; BeginRead inside Load nests in it because the lock is re-entrant.
  TWriteGuard guard(fRW);
  return TSimpleConfig::Load();
}

void TSynchConfig::Save() {
  TWriteGuard guard(fRW);
  TSimpleConfig::Save();
}

bool TGlobalSyncConfig::Load() {
  // Load and Save of every instance of this class share this one mutex.
  std::lock_guard<std::mutex> guard(GlobalFileLock());
  return TSimpleConfig::Load();
}

void TGlobalSyncConfig::Save() {
  std::lock_guard<std::mutex> guard(GlobalFileLock());
  TSimpleConfig::Save();
}

pugi::xml_node AddTextNode(pugi::xml_node parent, const char* name, const std::string& value) {
  // Appends, so calling it twice with the same name makes two sibling nodes.
  pugi::xml_node node = parent.append_child(name);
  node.text().set(value.c_str());
  return node;
}

std::string ReadNodeText(pugi::xml_node parent, const char* name) {
  // Returns the first child's value: for <a>text</a> that is "text". A node with no children
  // counts as missing.
  const pugi::xml_node node = parent ? parent.child(name) : pugi::xml_node();
  if (!node || !node.first_child()) {
    WarnMissing("node", name);
    return {};
  }
  return node.first_child().value();
}

namespace {

pugi::xml_attribute FindAttr(pugi::xml_node node, const char* name) {
  const pugi::xml_attribute attr = node ? node.attribute(name) : pugi::xml_attribute();
  if (!attr) WarnMissing("attribute", name);
  return attr;
}

}  // namespace

// A missing attribute reads false whatever the default; the default applies only when ParseInt32
// rejects the text. Any other number reads as true except 0.
bool ReadAttrBool(pugi::xml_node node, const char* name, bool defaultValue) {
  const pugi::xml_attribute attr = FindAttr(node, name);
  if (!attr) return false;
  const auto value = ParseInt32(attr.value());
  return value ? *value != 0 : defaultValue;
}

// As in ReadAttrBool: missing gives 0, and text that ParseInt32 rejects gives defaultValue.
int32_t ReadAttrInt(pugi::xml_node node, const char* name, int32_t defaultValue) {
  const pugi::xml_attribute attr = FindAttr(node, name);
  if (!attr) return 0;
  return ParseInt32(attr.value()).value_or(defaultValue);
}

std::string ReadAttrStr(pugi::xml_node node, const char* name) {
  const pugi::xml_attribute attr = FindAttr(node, name);
  return attr ? attr.value() : std::string();
}

bool AttrEquals(pugi::xml_node node, const char* name, std::string_view value) {
  // Absence is not logged here, unlike the Read helpers.
  const pugi::xml_attribute attr = node.attribute(name);
  return attr && value == attr.value();
}

void SetAttr(pugi::xml_node node, const char* name, const std::string& value) {
  pugi::xml_attribute attr = node.attribute(name);
  // Reusing an existing attribute keeps names unique; append_attribute alone would add a second
  // one.
  if (!attr) attr = node.append_attribute(name);
  attr.set_value(value.c_str());
}
