// The "/filters" function group of the administration server: the filter
// list, the repository, repository-filter parameters, the custom-filter
// editor (its state lives in the login's TGuiSession) and the event scripts.
//
// Threads: the functions run on the HTTP server's threads. One login's calls
// are serialised by its session's FiltersLock; the order of locks is always
// that lock, then the configuration's, then the repository's. Every call
// that changes the live filter list holds the configuration's write lock; a
// direct edit finds its entry again (by cid, fid and copy id) on each call.
// Saves wake the script rebuilder's own thread; only "rebuild_filters" and
// "set_repo_filter" rebuild on the calling thread.
// Errors: refusals answer `res` = "error" with `msg`; exceptions become the
// server's fault reply. Every text from a file or a caller that reaches HTML
// goes through HtmlText.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <pugixml.hpp>

#include "service/admin/gui_srv.h"

class TCVEngine;
class TGuiSession;

class TGuiFilters : public TGuiHandlers {
 public:
  TGuiFilters(TqelDataProvider& provider, TqelGuiSrv& srv, TCVEngine& engine)
      : TGuiHandlers(provider), fSrv(srv), fEngine(engine) {}

 protected:
  void IntroduceSelf() override;

 private:
  using TFn = void (TGuiFilters::*)(TGuiSession&, const TRpcParams&, TRpcValue&);
  void Add(const char* name, TFn fn);

  // Filter list.
  void GetFilters(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void SetFilterList(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void AddFilter(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void CopyFilter(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void DelFilters(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void MoveFilter(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void RenameFilter(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void SetApplyTo(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void GetListeners(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void SetListeners(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  // Repository.
  void GetRepoCats(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void GetRepoFilters(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void GetRepoFilter(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void SetRepoFilter(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  // Selection and information.
  void GetFilterInfo(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void SelectFilter(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  // Scripts.
  void GetScript(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void SetScript(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void RestoreScript(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void RebuildFilters(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  // Catalogue.
  void GetFiltersMeta(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void GetSubconditions(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void GetVarSubconditions(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  // Custom-filter editor.
  void AddCustomFilter(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void EditCustomFilter(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void RenderFilterFn(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void AddConditions(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void AddActions(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void DelFilterItems(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void UpFilterItem(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void DownFilterItem(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void ToggleConditionLogic(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void TriggerFilterParam(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void GetCustomFilterParams(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void SetCustomFilterParams(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void GetItemDesc(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void CommitCustomFilter(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  // Repository-filter parameters.
  std::pair<pugi::xml_node, pugi::xml_node> ParamTarget(const TRpcParams& p, TRpcValue& r);
  void GetFilterParam(TGuiSession& s, const TRpcParams& p, TRpcValue& r);
  void SetFilterParam(TGuiSession& s, const TRpcParams& p, TRpcValue& r);

  // Runs `body` on the login's filter being edited: under the configuration's
  // write lock with the entry found again when editing directly; refuses
  // when the entry is gone.
  void WithEdit(TGuiSession& s, TRpcValue& r, const std::function<void(bool direct)>& body);
  bool Refind(TGuiSession& s);
  // The list entry named by the session's cid, fid and copy id (FilterIndex
  // first, then a search that updates it); null when gone.
  pugi::xml_node FindEdited(TGuiSession& s);
  void MoveItem(TGuiSession& s, const TRpcParams& p, TRpcValue& r, bool up);
  void AddItems(TGuiSession& s, const TRpcParams& p, TRpcValue& r, bool conditions);
  // Saves the filter list (caller holds the write lock) and wakes the
  // rebuilder.
  void SaveFilters();
  void AddApplyTo(pugi::xml_node entry, TRpcValue& r);
  void AddListenerMembers(pugi::xml_node entry, TRpcValue& r);
  std::string MarkerSummary(const std::string& file) const;

  TqelGuiSrv& fSrv;
  TCVEngine& fEngine;
};

// A condition uid as the editor makes them: "c" followed by digits and dots.
bool IsConditionUid(std::string_view uid);
// A category or filter id: 1 to 64 letters, digits, "_" and "-".
bool IsFilterId(std::string_view id);
// A new condition uid, "c" + local time "yymmddhhnnss.zzz", distinct from
// every earlier one of the process (the next free millisecond).
std::string NewConditionUid();
