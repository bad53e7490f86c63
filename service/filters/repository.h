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

  pugi::xml_node NConditions, NSubConditions, NVarSubConditions, NActions, NEvents;

 protected:
  bool FindNodes() override;
  void SetDefaults() override {}
};
