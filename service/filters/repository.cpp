/*
 * Loads the filter repository XML through the config-store base classes. TBaseRepository binds the
 * four top-level nodes, creates them when defaults are applied, and finds categories and filters
 * by their "id" attributes. TRepository::Load reloads the main file, records which filter nodes
 * came from it, then reloads the custom repository and appends copies of its filters to the
 * categories with the same id. TCustomFilters only binds the catalogue's five top-level nodes.
 */
#include "service/filters/repository.h"

#include <string_view>

#include "common/log_sink.h"

namespace {

// Matches element nodes only, so text and comment nodes with the same name never count.
bool Named(pugi::xml_node node, std::string_view name) {
  return node.type() == pugi::node_element && name == node.name();
}

}  // namespace

// --- TBaseRepository -----------------------------------------------------------

TBaseRepository::TBaseRepository(const std::string& fileName, bool mustExist)
    : TSynchConfig("repository", fileName, mustExist) {}

bool TBaseRepository::FindNodes() {
  bool ok = true;
  BindNode(ok, Root(), true, false, NVersion, "version");
  BindNode(ok, Root(), true, false, NReleaseDate, "release_date");
  BindNode(ok, Root(), true, false, NReleaseNotes, "release_notes");
  BindNode(ok, Root(), true, false, NCats, "cats");
  return ok;
}

void TBaseRepository::SetDefaults() {
  for (const char* name : {"version", "release_date", "release_notes", "cats"}) {
    Root().append_child(name);
  }
}

// Scans the "cats" children in order and returns the first match; returns a null node when none
// matches.
pugi::xml_node TBaseRepository::LocateCat(const std::string& aCId) const {
  for (pugi::xml_node cat : NCats.children()) {
    if (Named(cat, "cat") && aCId == cat.attribute("id").value()) return cat;
  }
  return {};
}

pugi::xml_node TBaseRepository::LocateFilter(const std::string& aCId,
                                             const std::string& aFID) const {
  // When the category is missing, LocateCat returns a null node. The child and the loop over it
  // are then empty, so the result is null.
  const pugi::xml_node filters = LocateCat(aCId).child("filters");
  for (pugi::xml_node filter : filters.children()) {
    if (Named(filter, "filter") && aFID == filter.attribute("id").value()) return filter;
  }
  return {};
}

// Missing "type" or "default" attributes read as empty strings. For example, rp id="x" type="list"
// default="a,b" gives p id="x" type="list" with a CDATA child "a,b". Any other type puts the
// default into the "value" attribute instead.
bool TBaseRepository::CopyParamFromRepo(pugi::xml_node rp, pugi::xml_node p) {
  const pugi::xml_attribute id = rp.attribute("id");
  if (!id) return false;
  SetAttr(p, "id", id.value());
  SetAttr(p, "type", rp.attribute("type").value());
  const char* value = rp.attribute("default").value();
  if (std::string_view(rp.attribute("type").value()) == "list") {
    p.append_child(pugi::node_cdata).set_value(value);
  } else {
    SetAttr(p, "value", value);
  }
  return true;
}

// --- TRepository -------------------------------------------------------------

TRepository::TRepository(const std::string& fileName, const std::string& customFileName)
    : TBaseRepository(fileName, true), CustomRepository(customFileName) {}

bool TRepository::Load() {
  TWriteGuard guard(Lock());
  // The merged document holds copies of the custom filters: a changed
  // custom file means reading both again.
  const TFileStamp custom = ReadFileStamp(CustomRepository.Filename());
  // A stamp that cannot be read also forces a full reload.
  if (!custom.Known() || custom != fMergedCustom) ResetDateTime();
  const bool result = TSimpleConfig::Load();
  if (!result || !IsLoaded()) return result;
  // fMain is rebuilt before merging, so the copies appended by MergeCustom are never in it. This
  // is how IsMain tells main filters from custom ones.
  fMain.clear();
  for (pugi::xml_node cat : NCats.children("cat")) {
    for (pugi::xml_node filter : cat.child("filters").children("filter")) {
      fMain.insert(filter.internal_object());
    }
  }
  // On failure fMergedCustom is not updated, so the next Load forces both files to be read again.
  if (!MergeCustom()) return false;
  fMergedCustom = ReadFileStamp(CustomRepository.Filename());
  return result;
}

bool TRepository::MergeCustom() {
  // The custom file is always reloaded here, because the main document has just been reread and no
  // longer holds the earlier copies.
  CustomRepository.ResetDateTime();
  if (!CustomRepository.Load()) return false;
  TReadGuard customGuard(CustomRepository.Lock());
  for (pugi::xml_node cat : CustomRepository.NCats.children("cat")) {
    const pugi::xml_node main = LocateCat(cat.attribute("id").value());
    if (!main) continue;  // a category the repository lacks stays unavailable
    pugi::xml_node mainFilters = main.child("filters");
    const pugi::xml_node customFilters = cat.child("filters");
    if (!mainFilters || !customFilters) {
      ReportError("The \"filters\" node is missing");
      continue;
    }
    for (pugi::xml_node filter : customFilters.children("filter")) {
      // Copies go after the main file's filters, so when an id appears twice, LocateFilter returns
      // the main entry.
      mainFilters.append_copy(filter);
    }
  }
  return true;
}

bool TRepository::IsMain(pugi::xml_node filter) const {
  // Compares node identity, not content. The set is refilled on every successful Load, so nodes
  // from an earlier document do not match.
  return fMain.count(filter.internal_object()) > 0;
}

// --- TCustomFilters ------------------------------------------------------------

TCustomFilters::TCustomFilters(const std::string& fileName)
    : TSimpleConfig("custom", fileName, false) {}

bool TCustomFilters::FindNodes() {
  bool ok = true;
  BindNode(ok, Root(), true, false, NConditions, "conditions");
  BindNode(ok, Root(), true, false, NSubConditions, "sub_conditions");
  BindNode(ok, Root(), true, false, NVarSubConditions, "var_sub_conditions");
  BindNode(ok, Root(), true, false, NActions, "actions");
  BindNode(ok, Root(), true, false, NEvents, "events");
  return ok;
}
