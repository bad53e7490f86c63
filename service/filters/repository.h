// The filter repository and the custom-filter catalogue.
//
// "repository.xml" (script library folder, must exist) holds the ready-made
// filters by category, each with its PHP code per event and its parameter
// definitions; "custom_respository.xml" (data folder, the administrator's
// additions; the file name is spelled so) is merged into it on every load.
// "custom.xml" (script library folder) lists the conditions, actions and
// events custom filters are built from.
//
// Threads: the repositories carry the store's multi-reader/single-writer
// lock (readers bracket access with BeginRead/EndRead or a TReadGuard on
// Lock()); the catalogue is read-only after its load. Errors go to the error
// callback (the system log).
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "common/config_store.h"

class TBaseRepository : public TSynchConfig {
 public:
  TBaseRepository(const std::string& fileName, bool mustExist);

  // The "filter" with "id" aFID inside the "filters" of the category aCId
  // (the first one when listed twice); null when either is missing.
  pugi::xml_node LocateFilter(const std::string& aCId, const std::string& aFID) const;
  // The first "cat" with "id" aCId, or null.
  pugi::xml_node LocateCat(const std::string& aCId) const;
  // Copies a parameter definition `rp` into a filter list entry's parameter
  // `p`: false (and nothing copied) for a section heading (no "id").
  static bool CopyParamFromRepo(pugi::xml_node rp, pugi::xml_node p);

  // HTML fragments of the filter editor (filter_html.cpp). Every text taken
  // from a filter file is escaped (HtmlText). RenderParams adds the
  // parameters the entry lacks; `copied` (when given) says whether it did, so
  // the caller saves the list.
  std::string RenderParams(pugi::xml_node aParams, pugi::xml_node aRepoParams,
                           bool* copied = nullptr) const;
  // One parameter value; `aRepo` is its definition.
  static std::string RenderParam(pugi::xml_node aRepo, pugi::xml_node aParam);
  static std::string RenderCountries(int idx, const std::string& data);
  static std::string RenderCharsets(int idx, const std::string& data);

  pugi::xml_node NVersion, NReleaseDate, NReleaseNotes, NCats;

 protected:
  bool FindNodes() override;
  void SetDefaults() override;
};

class TCustomRepository : public TBaseRepository {
 public:
  explicit TCustomRepository(const std::string& fileName) : TBaseRepository(fileName, false) {}
};

class TRepository : public TBaseRepository {
 public:
  // `fileName`: the library's "repository.xml"; `customFileName`: the data
  // folder's "custom_respository.xml".
  TRepository(const std::string& fileName, const std::string& customFileName);

  // Loads the repository when it changed and merges the custom repository's
  // filters into the categories of the same id.
  bool Load() override;
  // Whether a filter entry came from the main repository file.
  bool IsMain(pugi::xml_node filter) const;

  TCustomRepository CustomRepository;

 private:
  bool MergeCustom();

  std::unordered_set<const void*> fMain;  // internal objects of the main file's filters
  TFileStamp fMergedCustom;               // the custom file's state when last merged
};

class TCustomFilters : public TSimpleConfig {
 public:
  explicit TCustomFilters(const std::string& fileName);

  // The sentence describing a custom filter (filter_html.cpp); with aSimple
  // the selection bullets are left out.
  std::string RenderFilter(pugi::xml_node aFilter, bool aSimple) const;
  // The text of one condition or action, aMeta being its catalogue entry.
  // Throws std::invalid_argument for a "spf_result" value that is no number.
  static std::string RenderItem(pugi::xml_node aMeta, pugi::xml_node aItem, bool aIsCondition);
  static std::string RenderCustomCountries(pugi::xml_node params);
  static std::string RenderCustomCharset(pugi::xml_node params);
  static std::string RenderCustomBL(pugi::xml_node params);

  // The catalogue entry of a condition or action id; null when unknown.
  pugi::xml_node ConditionMeta(std::string_view id) const;
  pugi::xml_node ActionMeta(std::string_view id) const;
  // The catalogue's "event" element of that id; null when unknown.
  pugi::xml_node EventMeta(std::string_view id) const;

  pugi::xml_node NConditions, NSubConditions, NVarSubConditions, NActions, NEvents;

 protected:
  bool FindNodes() override;
  void SetDefaults() override {}
};

// A text from a filter file or a caller made fit for the editor's HTML: cut to
// `limit` characters (on a UTF-8 character boundary), then "&", "<", ">", the
// quotes as entities and control characters as "_"; letters beyond ASCII stay.
std::string HtmlText(std::string_view text, size_t limit = 120);
// The display name of an event ("on_connect" -> "OnConnect"); "" when unknown.
std::string EventDisplayName(std::string_view event);
// The event of a display name, compared without regard to case; "" when none.
std::string EventOfDisplayName(std::string_view name);
// The English name of a two-letter country code; "N/A" reads "Unidentified".
std::string CountryNameOfCode(const std::string& code);
