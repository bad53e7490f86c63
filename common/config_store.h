// XML configuration store: the base of every XML file of the system.
//
// A store object owns one document bound to one file. `Load` reads the file
// only when it changed on disk since the last load or save, then lets the
// subclass bind its nodes (`FindNodes`); a missing optional file is created
// from `SetDefaults`. Problems go to one error callback (the service routes it
// into its system log); without a callback a missing required node raises
// `EConfig`, which `Load` turns into the result false.
//
// Locking flavours:
//   TSimpleConfig     - no locking; the owner serialises all access.
//   TSynchConfig      - re-entrant multi-reader/single-writer lock; readers
//                       bracket document access with BeginRead/EndRead,
//                       writers (and Load/Save) with BeginWrite/EndWrite.
//   TGlobalSyncConfig - Load and Save of all instances run under one
//                       process-wide lock, so no two files of the kind are
//                       read or written at the same moment.
//
// Saving is durable: the document goes to a temporary file beside the target,
// is flushed to disk and renamed over it, so a crash never leaves half a file.
// A failed save throws std::runtime_error and keeps the recorded file time.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/rw_lock.h"

using TCfgErrorCallback = std::function<void(const std::string&)>;

class EConfig : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Identity of a file's content on disk as far as the store can tell without
// reading it: last-write time and size. Zero time means unknown.
struct TFileStamp {
  int64_t mtimeNs = 0;
  int64_t size = 0;
  bool operator==(const TFileStamp&) const = default;
  bool Known() const { return mtimeNs != 0; }
};

TFileStamp ReadFileStamp(const std::string& fileName);

class TSimpleConfig {
 public:
  TSimpleConfig(std::string rootName, std::string fileName, bool mustExist);
  virtual ~TSimpleConfig() = default;
  TSimpleConfig(const TSimpleConfig&) = delete;
  TSimpleConfig& operator=(const TSimpleConfig&) = delete;

  virtual bool Load();
  virtual void BeginRead() {}
  virtual void EndRead() {}
  virtual void BeginWrite() {}
  virtual void EndWrite() {}
  virtual void Save();

  void SetErrorCallback(TCfgErrorCallback callback) { fCB = std::move(callback); }
  void ResetDateTime() { fModified = {}; }

  const std::string& Filename() const { return fFilename; }
  void SetFilename(const std::string& fileName);
  pugi::xml_document& Xml() { return *fXml; }
  const pugi::xml_document& Xml() const { return *fXml; }
  pugi::xml_node Root() const { return fXml->document_element(); }
  bool IsLoaded() const { return fIsLoaded; }
  // The first problem reported during the latest Load ("" when none), so a
  // caller that cannot go on without the file can say why.
  const std::string& LoadError() const { return fLoadError; }
  TFileStamp Modified() const { return fModified; }

  // The whole document as indented XML text (no locking; see subclasses).
  std::string ToText() const;

 protected:
  virtual bool FindNodes() = 0;
  virtual void SetDefaults() = 0;

  // Binds `node` to the first child element `name` of `parent`; see the
  // contract in the implementation.
  void BindNode(bool& ok, pugi::xml_node parent, bool required, bool quiet, pugi::xml_node& node,
                const char* name);
  void ReportError(const std::string& message) const;

  // Replaces the document with `text` parsed as XML. Throws EConfig with the
  // parser's message and leaves the document untouched when it does not parse.
  void ReplaceDocument(const std::string& text);

  // Files holding secrets are written readable by the owner only.
  void SetPrivateFile(bool isPrivate) { fPrivateFile = isPrivate; }

  bool fMustExist;
  TCfgErrorCallback fCB;
  std::unique_ptr<pugi::xml_document> fXml;
  std::string fFilename;
  TFileStamp fModified;
  bool fIsLoaded = false;

 private:
  void ResetDocument();
  void WriteFile() const;

  std::string fRootName;
  bool fPrivateFile = false;
  mutable std::string fLoadError;
};

class TSynchConfig : public TSimpleConfig {
 public:
  using TSimpleConfig::TSimpleConfig;

  bool Load() override;
  void BeginRead() override { fRW.BeginRead(); }
  void EndRead() override { fRW.EndRead(); }
  void BeginWrite() override { fRW.BeginWrite(); }
  void EndWrite() override { fRW.EndWrite(); }
  void Save() override;

  TRWLock& Lock() { return fRW; }

 private:
  TRWLock fRW;
};

class TGlobalSyncConfig : public TSimpleConfig {
 public:
  using TSimpleConfig::TSimpleConfig;

  bool Load() override;
  void Save() override;
};

// Node and attribute helpers. Missing items are logged as warnings (see
// common/log_sink.h) and read as empty, false or 0.
pugi::xml_node AddTextNode(pugi::xml_node parent, const char* name, const std::string& value);
std::string ReadNodeText(pugi::xml_node parent, const char* name);
bool ReadAttrBool(pugi::xml_node node, const char* name, bool defaultValue);
int32_t ReadAttrInt(pugi::xml_node node, const char* name, int32_t defaultValue);
std::string ReadAttrStr(pugi::xml_node node, const char* name);

// Whether the attribute exists and its text is exactly `value` (Booleans in
// the files are "1" and "0").
bool AttrEquals(pugi::xml_node node, const char* name, std::string_view value);

// Sets (creating when absent) an attribute's text.
void SetAttr(pugi::xml_node node, const char* name, const std::string& value);
