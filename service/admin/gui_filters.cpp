/*
 * Serves the control panel's filter functions: the configured filter list, the repository of
 * filter definitions, the per-event scripts and an editor for custom filters. Every function is
 * registered through Add, which checks the session, refuses when the repository, the catalogue or
 * the filter list isn't loaded, and serializes one session's calls on its FiltersLock. Handlers
 * work on the XML trees of the configuration and the repository under their read or write locks,
 * taking the configuration's before the repository's where both are held; list changes are written
 * by SaveFilters, which also wakes the script rebuilder. The custom-filter editor keeps its
 * working filter and position in the TGuiSession between calls: SelectFilter edits a list entry in
 * place (direct), while AddCustomFilter and EditCustomFilter work on a separate document that
 * CommitCustomFilter puts into the list.
 */
#include "service/admin/gui_filters.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/log_sink.h"
#include "common/rw_lock.h"
#include "common/text_util.h"
#include "service/config/cv_config.h"
#include "service/engine/engine.h"
#include "service/filters/repository.h"
#include "service/filters/script_rebuild.h"

namespace fs = std::filesystem;

namespace {

// Answer of an editor call whose entry can no longer be found in the list.
constexpr const char* kChanged = "The filter was changed meanwhile";
constexpr const char* kOutOfBounds = "Filter index out of bounds";
// MarkerSummary stops adding names once its text passes this many bytes.
constexpr size_t kSummaryLimit = 50;

// Sets only "res"; members already in the answer stay.
void Ok(TRpcValue& r) {
  r.Set("res", "ok");
}

// Replaces the whole answer, so members set earlier, even after an Ok, are dropped.
void Refuse(TRpcValue& r, const std::string& message) {
  r = TRpcValue::MakeStruct();
  r.Set("res", "error");
  r.Set("msg", message);
}

std::string Attr(pugi::xml_node node, const char* name) {
  return node.attribute(name).value();
}

// Serializes the node as one string, without indentation or line breaks.
std::string XmlText(pugi::xml_node node) {
  std::ostringstream out;
  node.print(out, "", pugi::format_raw);
  return out.str();
}

// Parses caller XML; the error text when it does not parse.
std::optional<std::string> ParseXml(pugi::xml_document& doc, const std::string& text) {
  // A parse that succeeds without a root element, for instance only a comment, gets its own
  // message.
  const pugi::xml_parse_result res = doc.load_string(text.c_str(), pugi::parse_default);
  if (!res || !doc.document_element()) {
    return std::string(res ? "no root element" : res.description());
  }
  return std::nullopt;
}

// The index-th child called `name`, counting from 0; a negative or too large index gives a null
// node, which callers test before use.
pugi::xml_node Nth(pugi::xml_node parent, const char* name, int64_t index) {
  if (index < 0) return {};
  for (pugi::xml_node n : parent.children(name)) {
    if (index-- == 0) return n;
  }
  return {};
}

int Count(pugi::xml_node parent, const char* name) {
  int n = 0;
  for ([[maybe_unused]] pugi::xml_node c : parent.children(name)) ++n;
  return n;
}

// An unreadable or missing file gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Highest copy_id among the entries of cid:fid, 0 when none has one; callers add 1, so copying an
// entry without copy_id gives copy 1.
int MaxCopyId(pugi::xml_node list, const std::string& cid, const std::string& fid) {
  int highest = 0;
  for (pugi::xml_node e : list.children("filter")) {
    if (Attr(e, "cid") == cid && Attr(e, "fid") == fid) {
      highest = std::max(highest, e.attribute("copy_id").as_int(0));
    }
  }
  return highest;
}

// Deletes the "<uid>.txt" data files of the entry's conditions; uids failing IsConditionUid are
// skipped so no other path is formed, and removal errors are ignored.
void RemoveListFiles(pugi::xml_node entry, const std::string& dataPath) {
  for (pugi::xml_node c : entry.child("conditions").children("condition")) {
    const std::string uid = Attr(c, "uid");
    if (!IsConditionUid(uid)) continue;
    std::error_code ec;
    fs::remove(dataPath + uid + ".txt", ec);
  }
}

// inet_pton with AF_INET accepts only four dotted decimal parts, so host names and IPv6 addresses
// are refused.
bool IsDottedIPv4(const std::string& ip) {
  in_addr addr{};
  return ::inet_pton(AF_INET, ip.c_str(), &addr) == 1;
}

// Maps a script's shown name to its file name; the script handlers refuse an empty result.
std::string ScriptFile(const std::string& display) {
  return EventOfDisplayName(display);
}

// "name" with "{" and "}" removed (the editor's refusals).
std::string PlainName(pugi::xml_node meta) {
  std::string name = Attr(meta, "name");
  std::erase_if(name, [](char c) { return c == '{' || c == '}'; });
  return name;
}

}  // namespace

bool IsConditionUid(std::string_view uid) {
  // A uid is "c" followed by 1 to 31 digits or dots, the shape NewConditionUid produces; it
  // becomes part of a file name, so nothing else is let through.
  if (uid.size() < 2 || uid.size() > 32 || uid[0] != 'c') return false;
  return std::all_of(uid.begin() + 1, uid.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// 1 to 64 ASCII letters, digits, "_" or "-", so an id can never hold a path separator.
bool IsFilterId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::string NewConditionUid() {
  // Process-wide last value handed out; the loop makes each call take a millisecond count strictly
  // above it, even when the clock repeats or goes back, so two calls in one millisecond still get
  // different uids.
  static std::atomic<int64_t> last{0};
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  int64_t seen = last.load();
  do {
    if (ms <= seen) ms = seen + 1;
  } while (!last.compare_exchange_weak(seen, ms));
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char text[32];
  // Local time as "c" YYMMDDhhmmss "." and three millisecond digits; a millisecond part of 42 is
  // written ".042".
  std::snprintf(text, sizeof text, "c%02d%02d%02d%02d%02d%02d.%03d", tm.tm_year % 100,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

// --- registration --------------------------------------------------------------

void TGuiFilters::Add(const char* name, TFn fn) {
  // Each function first passes the session check, then needs the repository, the custom-filter
  // catalogue and the filter list loaded, then runs under the session's FiltersLock so one
  // session's calls never interleave on its editor state.
  fProvider.AddFunction(name, [this, fn](TCallContext&, const TRpcParams& p, TRpcValue& r) {
    const std::shared_ptr<TGuiSession> session = fSrv.CheckSession(p, r);
    if (!session) return;
    if (!fEngine.Repository || !fEngine.CustomFilters || !fEngine.Config->Filters) {
      Refuse(r, "The filters are not loaded");
      return;
    }
    std::lock_guard<std::mutex> serial(session->FiltersLock);
    (this->*fn)(*session, p, r);
  });
}

// Registers each function name with its handler through Add.
void TGuiFilters::IntroduceSelf() {
  Add("get_filter_info", &TGuiFilters::GetFilterInfo);
  Add("get_repo_filter", &TGuiFilters::GetRepoFilter);
  Add("set_repo_filter", &TGuiFilters::SetRepoFilter);
  Add("get_filters", &TGuiFilters::GetFilters);
  Add("get_repo_cats", &TGuiFilters::GetRepoCats);
  Add("get_repo_filters", &TGuiFilters::GetRepoFilters);
  Add("select_filter", &TGuiFilters::SelectFilter);
  Add("set_filter_list", &TGuiFilters::SetFilterList);
  Add("add_filter", &TGuiFilters::AddFilter);
  Add("del_filters", &TGuiFilters::DelFilters);
  Add("move_filter", &TGuiFilters::MoveFilter);
  Add("copy_filter", &TGuiFilters::CopyFilter);
  Add("get_script", &TGuiFilters::GetScript);
  Add("set_script", &TGuiFilters::SetScript);
  Add("restore_script", &TGuiFilters::RestoreScript);
  Add("get_filters_meta", &TGuiFilters::GetFiltersMeta);
  Add("add_custom_filter", &TGuiFilters::AddCustomFilter);
  Add("render_filter", &TGuiFilters::RenderFilterFn);
  Add("add_conditions", &TGuiFilters::AddConditions);
  Add("add_actions", &TGuiFilters::AddActions);
  Add("toggle_condition_logic", &TGuiFilters::ToggleConditionLogic);
  Add("edit_custom_filter", &TGuiFilters::EditCustomFilter);
  Add("get_custom_filter_params", &TGuiFilters::GetCustomFilterParams);
  Add("set_custom_filter_params", &TGuiFilters::SetCustomFilterParams);
  Add("get_subconditions", &TGuiFilters::GetSubconditions);
  Add("get_var_subconditions", &TGuiFilters::GetVarSubconditions);
  Add("get_item_desc", &TGuiFilters::GetItemDesc);
  Add("commit_custom_filter", &TGuiFilters::CommitCustomFilter);
  Add("del_filter_items", &TGuiFilters::DelFilterItems);
  Add("up_filter_item", &TGuiFilters::UpFilterItem);
  Add("down_filter_item", &TGuiFilters::DownFilterItem);
  Add("set_filter_param", &TGuiFilters::SetFilterParam);
  Add("get_filter_param", &TGuiFilters::GetFilterParam);
  Add("rebuild_filters", &TGuiFilters::RebuildFilters);
  Add("trigger_filter_param", &TGuiFilters::TriggerFilterParam);
  Add("set_applyto", &TGuiFilters::SetApplyTo);
  Add("get_listeners", &TGuiFilters::GetListeners);
  Add("set_listeners", &TGuiFilters::SetListeners);
  Add("rename_filter", &TGuiFilters::RenameFilter);
}

// Every list change is saved here, then the rebuilder, if one exists, is woken.
void TGuiFilters::SaveFilters() {
  fEngine.Config->Filters->Save();
  if (fEngine.ScriptRebuilder) fEngine.ScriptRebuilder->Wake();
}

// --- filter list ----------------------------------------------------------------

void TGuiFilters::GetFilters(TGuiSession&, const TRpcParams&, TRpcValue& r) {
  TCVConfig& cfg = *fEngine.Config;
  TRepository& repo = *fEngine.Repository;
  // Both are read locks; the configuration's is taken before the repository's, as in every handler
  // here that holds both.
  TReadGuard g(cfg.Lock());
  TReadGuard rg(repo.Lock());
  TRpcValue fids = TRpcValue::MakeArray(), cids = TRpcValue::MakeArray(),
            names = TRpcValue::MakeArray(), active = TRpcValue::MakeArray(),
            import = TRpcValue::MakeArray(), copyids = TRpcValue::MakeArray();
  // Six parallel arrays, one element per list entry in list order; a custom entry gets no
  // repository lookup, so its name comes only from the entry.
  for (pugi::xml_node e : cfg.Filters->NFilters.children("filter")) {
    const std::string cid = Attr(e, "cid"), fid = Attr(e, "fid");
    const pugi::xml_node rf = cid == "custom" ? pugi::xml_node() : repo.LocateFilter(cid, fid);
    std::string name = Attr(e, "name");
    if (name.empty() && rf) name = Attr(rf, "name");
    fids.Append(fid);
    cids.Append(cid);
    names.Append(name);
    // import is true for an entry whose repository definition isn't main; custom entries and
    // unknown filters give false.
    active.Append(AttrEquals(e, "active", "1"));
    import.Append(rf ? !repo.IsMain(rf) : false);
    copyids.Append(static_cast<int64_t>(e.attribute("copy_id").as_int(0)));
  }
  Ok(r);
  r.Set("fids", fids);
  r.Set("cids", cids);
  r.Set("names", names);
  r.Set("active", active);
  r.Set("import", import);
  r.Set("copyids", copyids);
}

// Only the active flags are used: each list entry in order takes the flag of the same position,
// and entries past the shorter of the two arrays keep theirs. A missing parameter returns without
// saving, and no answer member is written either way.
void TGuiFilters::SetFilterList(TGuiSession&, const TRpcParams& p, TRpcValue&) {
  const TRpcValue* fnums = p.Value().Find("fnums");
  const TRpcValue* active = p.Value().Find("active");
  if (!fnums || !active) return;
  TCVConfig& cfg = *fEngine.Config;
  TWriteGuard g(cfg.Lock());
  const size_t count = std::min(fnums->Items().size(), active->Items().size());
  size_t i = 0;
  for (pugi::xml_node e : cfg.Filters->NFilters.children("filter")) {
    if (i >= count) break;
    SetAttr(e, "active", active->Items()[i++].AsBool() ? "1" : "0");
  }
  SaveFilters();
}

void TGuiFilters::AddFilter(TGuiSession&, const TRpcParams& p, TRpcValue& r) {
  const std::string cid = p.Str("cid"), fid = p.Str("fid");
  TCVConfig& cfg = *fEngine.Config;
  TRepository& repo = *fEngine.Repository;
  TWriteGuard g(cfg.Lock());
  TReadGuard rg(repo.Lock());
  const pugi::xml_node rf = repo.LocateFilter(cid, fid);
  if (!rf) {
    Refuse(r, "Can't find filter " + cid + ":" + fid);
    return;
  }
  pugi::xml_node list = cfg.Filters->NFilters;
  pugi::xml_node found;
  // Searches from the end for an entry of the same filter; only whether one exists and its name
  // are used.
  for (pugi::xml_node e = list.last_child(); e && !found; e = e.previous_sibling()) {
    if (Attr(e, "cid") == cid && Attr(e, "fid") == fid) found = e;
  }
  // A filter already in the list is added as a copy: with copies 0 and 2 present the new one gets
  // 3 and the name "<name> Copy". The first entry gets copy 0, no copy_id and no name attribute,
  // so it shows the repository name.
  const int copyId = found ? MaxCopyId(list, cid, fid) + 1 : 0;
  pugi::xml_node entry = list.append_child("filter");
  SetAttr(entry, "cid", cid);
  SetAttr(entry, "fid", fid);
  SetAttr(entry, "active", "1");
  // A new entry starts active and applied to all senders and recipients.
  SetAttr(entry, "sndr", "all");
  SetAttr(entry, "rcpt", "all");
  std::string name = Attr(rf, "name");
  if (found) {
    std::string base = Attr(found, "name");
    name = (base.empty() ? Attr(rf, "name") : base) + " Copy";
    SetAttr(entry, "name", name);
    SetAttr(entry, "copy_id", std::to_string(copyId));
  }
  pugi::xml_node params = entry.append_child("params");
  // Each repository parameter is copied into a new param; one that CopyParamFromRepo refuses is
  // removed again.
  for (pugi::xml_node rp : rf.child("params").children("param")) {
    pugi::xml_node param = params.append_child("param");
    if (!TBaseRepository::CopyParamFromRepo(rp, param)) params.remove_child(param);
  }
  SaveFilters();
  Ok(r);
  r.Set("name", name);
  r.Set("copyid", static_cast<int64_t>(copyId));
}

// The copy goes right after its source, which is why the answer's idx is fnum + 1.
void TGuiFilters::CopyFilter(TGuiSession&, const TRpcParams& p, TRpcValue& r) {
  TCVConfig& cfg = *fEngine.Config;
  TRepository& repo = *fEngine.Repository;
  TWriteGuard g(cfg.Lock());
  TReadGuard rg(repo.Lock());
  pugi::xml_node list = cfg.Filters->NFilters;
  const int64_t fnum = p.Int("fnum");
  const pugi::xml_node source = Nth(list, "filter", fnum);
  if (!source) {
    Refuse(r, kOutOfBounds);
    return;
  }
  const std::string cid = Attr(source, "cid"), fid = Attr(source, "fid");
  std::string name = Attr(source, "name");
  if (name.empty()) {
    const pugi::xml_node rf = repo.LocateFilter(cid, fid);
    if (!rf) {
      Refuse(r, "Filter unknown " + cid + ":" + fid);
      return;
    }
    name = Attr(rf, "name");
  }
  name += " Copy";
  const int copyId = MaxCopyId(list, cid, fid) + 1;
  pugi::xml_node copy = list.insert_copy_after(source, source);
  // Condition uids name data files, so each copied condition gets a fresh uid and, when the old
  // uid is valid and its file exists, a copy of that file; copy errors are ignored.
  for (pugi::xml_node c : copy.child("conditions").children("condition")) {
    const std::string oldUid = Attr(c, "uid");
    if (!c.attribute("uid")) continue;
    const std::string uid = NewConditionUid();
    SetAttr(c, "uid", uid);
    const std::string from = cfg.DataPath + oldUid + ".txt";
    if (IsConditionUid(oldUid) && Exists(from)) {
      std::error_code ec;
      fs::copy_file(from, cfg.DataPath + uid + ".txt", fs::copy_options::overwrite_existing, ec);
    }
  }
  SetAttr(copy, "name", name);
  SetAttr(copy, "copy_id", std::to_string(copyId));
  SaveFilters();
  Ok(r);
  r.Set("idx", fnum + 1);
  r.Set("cid", cid);
  r.Set("fid", fid);
  r.Set("copyid", static_cast<int64_t>(copyId));
  r.Set("name", name);
  r.Set("active", AttrEquals(copy, "active", "1"));
}

void TGuiFilters::DelFilters(TGuiSession&, const TRpcParams& p, TRpcValue& r) {
  const std::vector<int64_t> indexes = p.IntArray("filters");
  TCVConfig& cfg = *fEngine.Config;
  TWriteGuard g(cfg.Lock());
  pugi::xml_node list = cfg.Filters->NFilters;
  // Indexes are taken from the last given to the first, so for ascending input a removal doesn't
  // shift those still to come; out-of-range indexes are skipped, and each removed entry's list
  // files go with it.
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
    const pugi::xml_node entry = Nth(list, "filter", *it);
    if (!entry) continue;
    RemoveListFiles(entry, cfg.DataPath);
    list.remove_child(entry);
  }
  SaveFilters();
  Ok(r);
}

void TGuiFilters::MoveFilter(TGuiSession&, const TRpcParams& p, TRpcValue& r) {
  TCVConfig& cfg = *fEngine.Config;
  TWriteGuard g(cfg.Lock());
  pugi::xml_node list = cfg.Filters->NFilters;
  // An entry already first (up) or last (down) stays put; the list is saved and ok answered even
  // when nothing moved or the index was out of range.
  const pugi::xml_node entry = Nth(list, "filter", p.Int("fnum"));
  if (entry) {
    if (p.Bool("up")) {
      const pugi::xml_node prev = entry.previous_sibling("filter");
      if (prev) list.insert_move_before(entry, prev);
    } else {
      const pugi::xml_node next = entry.next_sibling("filter");
      if (next) list.insert_move_after(entry, next);
    }
  }
  SaveFilters();
  Ok(r);
}

void TGuiFilters::RenameFilter(TGuiSession&, const TRpcParams& p, TRpcValue& r) {
  const std::string name = p.Str("name");
  // Bytes 0x00 to 0x1F and 0x7F are refused; an empty name is accepted, and GetFilters then shows
  // the repository name.
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    Refuse(r, "The filter name can't contain control characters");
    return;
  }
  TCVConfig& cfg = *fEngine.Config;
  TWriteGuard g(cfg.Lock());
  pugi::xml_node entry = Nth(cfg.Filters->NFilters, "filter", p.Int("index"));
  if (!entry) {
    Refuse(r, kOutOfBounds);
    return;
  }
  SetAttr(entry, "name", name);
  SaveFilters();
  Ok(r);
}

void TGuiFilters::SetApplyTo(TGuiSession&, const TRpcParams& p, TRpcValue& r) {
  const std::string type = p.Str("type"), set = p.Str("set");
  // Only "sndr" or "rcpt" with "all" or "none" pass, and the type is itself the attribute written;
  // an unknown index returns unsaved, and like success it sets no answer member.
  if ((type != "sndr" && type != "rcpt") || (set != "all" && set != "none")) {
    Refuse(r, "Invalid apply-to setting");
    return;
  }
  TCVConfig& cfg = *fEngine.Config;
  TWriteGuard g(cfg.Lock());
  pugi::xml_node entry = Nth(cfg.Filters->NFilters, "filter", p.Int("index"));
  if (!entry) return;
  SetAttr(entry, type.c_str(), set);
  SaveFilters();
}

void TGuiFilters::GetListeners(TGuiSession&, const TRpcParams& p, TRpcValue& r) {
  TCVConfig& cfg = *fEngine.Config;
  TReadGuard g(cfg.Lock());
  // ok is answered before the index is checked, so an unknown index gives ok without listener
  // members.
  Ok(r);
  const pugi::xml_node entry = Nth(cfg.Filters->NFilters, "filter", p.Int("index"));
  if (!entry) return;
  // cfg_listeners is the configuration-wide listener XML, filter_listeners the entry's own
  // element, both as raw XML text or empty.
  r.Set("cfg_listeners", cfg.NProxyListeners ? XmlText(cfg.NProxyListeners) : std::string());
  const pugi::xml_node own = entry.child("listeners");
  r.Set("filter_listeners", own ? XmlText(own) : std::string());
}

void TGuiFilters::SetListeners(TGuiSession&, const TRpcParams& p, TRpcValue& r) {
  const std::string text = p.Str("listeners");
  pugi::xml_document fragment;
  if (!text.empty()) {
    // The caller sends a run of elements; wrapping it in a <listeners> root lets it parse as one
    // document.
    const pugi::xml_parse_result res =
        fragment.load_string(("<listeners>" + text + "</listeners>").c_str());
    if (!res) {
      Refuse(r, std::string("Invalid XML: ") + res.description());
      return;
    }
    // Every child must be an element with a dotted IPv4 ip and a port of 1 to 65535; the first bad
    // one is shown escaped with a limit of 64, and nothing is written.
    for (pugi::xml_node l : fragment.document_element().children()) {
      const auto port = ParseInt32(Attr(l, "port"));
      if (l.type() != pugi::node_element || !IsDottedIPv4(Attr(l, "ip")) || !port || *port < 1 ||
          *port > 65535) {
        Refuse(r, "Invalid listener '" + HtmlText(XmlText(l), 64) + "'");
        return;
      }
    }
  }
  TCVConfig& cfg = *fEngine.Config;
  TWriteGuard g(cfg.Lock());
  pugi::xml_node entry = Nth(cfg.Filters->NFilters, "filter", p.Int("index"));
  if (!entry) return;
  pugi::xml_node own = entry.child("listeners");
  // Empty text means all listeners: the own element is removed and the attribute set to "all".
  // Otherwise the element's children are replaced by copies holding only ip and port, and the
  // attribute is emptied so AddListenerMembers lists them.
  if (text.empty()) {
    entry.remove_child(own);
    SetAttr(entry, "listeners", "all");
  } else {
    if (!own) own = entry.prepend_child("listeners");
    while (own.first_child()) own.remove_child(own.first_child());
    for (pugi::xml_node l : fragment.document_element().children()) {
      pugi::xml_node copy = own.append_child(l.name());
      SetAttr(copy, "ip", Attr(l, "ip"));
      SetAttr(copy, "port", Attr(l, "port"));
    }
    SetAttr(entry, "listeners", "");
  }
  SaveFilters();
}

// --- repository -----------------------------------------------------------------

void TGuiFilters::GetRepoCats(TGuiSession&, const TRpcParams&, TRpcValue& r) {
  // For each category, cnt counts all children of its first child, whatever their names; the three
  // arrays line up by category.
  TReadGuard g(fEngine.Config->Lock());
  TRepository& repo = *fEngine.Repository;
  TReadGuard rg(repo.Lock());
  TRpcValue names = TRpcValue::MakeArray(), cids = TRpcValue::MakeArray(),
            cnt = TRpcValue::MakeArray();
  for (pugi::xml_node cat : repo.NCats.children("cat")) {
    names.Append(Attr(cat, "name"));
    cids.Append(Attr(cat, "id"));
    int n = 0;
    for ([[maybe_unused]] pugi::xml_node f : cat.first_child().children()) ++n;
    cnt.Append(static_cast<int64_t>(n));
  }
  Ok(r);
  r.Set("names", names);
  r.Set("cids", cids);
  r.Set("cnt", cnt);
}

void TGuiFilters::GetRepoFilters(TGuiSession&, const TRpcParams& p, TRpcValue& r) {
  TRepository& repo = *fEngine.Repository;
  // Only the repository is read, so its lock alone is taken.
  TReadGuard rg(repo.Lock());
  const std::string cid = p.Str("cid");
  const pugi::xml_node cat = repo.LocateCat(cid);
  if (!cat) {
    Refuse(r, "Can't find cat " + cid);
    return;
  }
  TRpcValue fids = TRpcValue::MakeArray(), names = TRpcValue::MakeArray(),
            custom = TRpcValue::MakeArray();
  for (pugi::xml_node f : cat.first_child().children("filter")) {
    fids.Append(Attr(f, "id"));
    names.Append(Attr(f, "name"));
    // custom marks definitions that aren't part of the main repository.
    custom.Append(!repo.IsMain(f));
  }
  Ok(r);
  r.Set("fids", fids);
  r.Set("names", names);
  r.Set("custom", custom);
}

void TGuiFilters::GetRepoFilter(TGuiSession&, const TRpcParams& p, TRpcValue& r) {
  TReadGuard g(fEngine.Config->Lock());
  TRepository& repo = *fEngine.Repository;
  TReadGuard rg(repo.Lock());
  const std::string cid = p.Str("cid"), fid = p.Str("fid");
  const pugi::xml_node rf = repo.LocateFilter(cid, fid);
  if (!rf) {
    Refuse(r, "Can't find filter " + cid + ":" + fid);
    return;
  }
  // A missing name or description is logged and still answered, as empty text.
  if (!rf.attribute("name")) LogWarning("The filter " + cid + ":" + fid + " has no name");
  if (!rf.child("description")) {
    LogWarning("The filter " + cid + ":" + fid + " has no description");
  }
  Ok(r);
  r.Set("name", HtmlText(Attr(rf, "name")));
  r.Set("description", HtmlText(rf.child("description").text().get(), 4000));
  r.Set("is_main", repo.IsMain(rf));
  // With get_source the definition is copied into a scratch document and tagged with cat_id, the
  // attribute SetRepoFilter reads to find the category.
  if (p.Bool("get_source")) {
    pugi::xml_document doc;
    pugi::xml_node copy = doc.append_copy(rf);
    copy.append_attribute("cat_id") = cid.c_str();
    r.Set("data", XmlText(copy));
  }
}

void TGuiFilters::SetRepoFilter(TGuiSession&, const TRpcParams& p, TRpcValue& r) {
  pugi::xml_document doc;
  if (const auto error = ParseXml(doc, p.Str("data"))) {
    Refuse(r, "Invalid XML: " + *error);
    return;
  }
  pugi::xml_node filter = doc.document_element();
  const std::string catId = Attr(filter, "cat_id"), id = Attr(filter, "id");
  // Both ids must pass IsFilterId before any lock is taken, so a refused definition changes
  // nothing.
  if (!IsFilterId(catId) || !IsFilterId(id)) {
    Refuse(r, "Invalid filter id '" + HtmlText(catId, 64) + ":" + HtmlText(id, 64) + "'");
    return;
  }
  TRepository& repo = *fEngine.Repository;
  bool replaced = false;
  {
    // The repository's lock first: its reload merges the custom file.
    TWriteGuard rg(repo.Lock());
    // The category must exist in the merged repository; the custom repository gets a matching
    // category on first use.
    if (!repo.LocateCat(catId)) {
      Refuse(r, "Unknown category (catId: " + catId + ")");
      return;
    }
    TCustomRepository& custom = repo.CustomRepository;
    try {
      TWriteGuard cg(custom.Lock());
      pugi::xml_node cat = custom.LocateCat(catId);
      if (!cat) {
        cat = custom.NCats.append_child("cat");
        SetAttr(cat, "id", catId);
      }
      pugi::xml_node filters = cat.child("filters");
      if (!filters) filters = cat.append_child("filters");
      pugi::xml_node old = filters.find_child_by_attribute("filter", "id", id.c_str());
      // The root is renamed to filter and loses cat_id, so the stored definition has the
      // repository's own shape whatever root name the caller sent.
      filter.set_name("filter");
      filter.remove_attribute("cat_id");
      // An existing definition with the same id is replaced at its position; a new one is
      // appended.
      if (old) {
        filters.insert_copy_after(filter, old);
        filters.remove_child(old);
        replaced = true;
      } else {
        filters.append_copy(filter);
      }
      // An exception while editing or saving the custom repository is answered with its message
      // and skips the reload below.
      custom.Save();
    } catch (const std::exception& e) {
      Refuse(r, e.what());
      return;
    }
    repo.ResetDateTime();
    repo.Load();
  }
  // Only a replaced definition starts a full rebuild, run after the repository lock is released.
  if (replaced && fEngine.ScriptRebuilder) fEngine.ScriptRebuilder->RebuildScripts(true);
  Ok(r);
}

// --- selection and information ------------------------------------------------------

void TGuiFilters::AddApplyTo(pugi::xml_node entry, TRpcValue& r) {
  // Answers an entry's apply-to settings and where its markers exist; the marker name is cid_fid
  // with _copy when copy_id is set, so cid a, fid b, copy 2 give "a_b_2.sndr".
  r.Set("sndr_applyto", HtmlText(Attr(entry, "sndr")));
  r.Set("rcpt_applyto", HtmlText(Attr(entry, "rcpt")));
  std::string key = Attr(entry, "cid") + "_" + Attr(entry, "fid");
  if (entry.attribute("copy_id")) key += "_" + Attr(entry, "copy_id");
  r.Set("senders", HtmlText(MarkerSummary(key + ".sndr"), 200));
  r.Set("recipients", HtmlText(MarkerSummary(key + ".rcpt"), 200));
}

void TGuiFilters::AddListenerMembers(pugi::xml_node entry, TRpcValue& r) {
  const pugi::xml_node own = entry.child("listeners");
  const std::string attr = Attr(entry, "listeners");
  if (entry.attribute("listeners") && attr != "all" && own.first_child()) {
    std::string text;
    for (pugi::xml_node l : own.children()) {
      const std::string ip = Attr(l, "ip");
      text += ", " + (ip == "0.0.0.0" ? std::string("all IP") : ip) + ":" + Attr(l, "port");
    }
    // substr(1) removes only the comma of the first ", " separator.
    r.Set("listeners", HtmlText(text.substr(1), 400));
  } else {
    r.Set("listener_applyto", "all");
  }
}

// "All" when the marker is in the accounts folder itself; otherwise "*@domain" for each domain
// folder holding it and "user@domain" for each user folder holding it, both in sorted order, or
// "none" when found nowhere.
std::string TGuiFilters::MarkerSummary(const std::string& file) const {
  const std::string acc = fEngine.Config->AccPath;
  // A name with "/" can't be one marker file, so it is never looked up.
  if (file.find('/') != std::string::npos) return "none";
  if (Exists(acc + file)) return "All";
  std::vector<fs::path> domains;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(acc, ec)) {
    if (d.is_directory(ec)) domains.push_back(d.path());
  }
  std::sort(domains.begin(), domains.end());
  std::string text;
  // Appends one name and reports whether the text is still within kSummaryLimit; the name that
  // passes it is kept and "..." added, so a 48-byte text plus ", x@y" stops at 53 bytes with
  // "...".
  const auto add = [&](const std::string& who) {
    text += (text.empty() ? "" : ", ") + who;
    return text.size() <= kSummaryLimit;
  };
  for (const fs::path& domain : domains) {
    const std::string name = domain.filename().string();
    // A domain holding the marker is shown as "*@domain" and its users aren't searched.
    if (Exists((domain / file).string())) {
      if (!add("*@" + name)) return text + "...";
      continue;
    }
    std::vector<fs::path> users;
    // Unreadable folders are skipped through the error code instead of throwing.
    for (const auto& u : fs::directory_iterator(domain, ec)) {
      if (u.is_directory(ec) && Exists((u.path() / file).string())) users.push_back(u.path());
    }
    std::sort(users.begin(), users.end());
    for (const fs::path& u : users) {
      if (!add(u.filename().string() + "@" + name)) return text + "...";
    }
  }
  return text.empty() ? "none" : text;
}

void TGuiFilters::GetFilterInfo(TGuiSession&, const TRpcParams& p, TRpcValue& r) {
  TCVConfig& cfg = *fEngine.Config;
  TRepository& repo = *fEngine.Repository;
  TReadGuard g(cfg.Lock());
  TReadGuard rg(repo.Lock());
  const std::string cid = p.Str("cid"), fid = p.Str("fid");
  // The entry is required only for custom filters; for a repository filter a missing or different
  // entry just leaves the repository name.
  const pugi::xml_node entry = Nth(cfg.Filters->NFilters, "filter", p.Int("index"));
  if (cid != "custom") {
    const pugi::xml_node rf = repo.LocateFilter(cid, fid);
    if (!rf) {
      Refuse(r, "Can't find filter " + cid + ":" + fid);
      return;
    }
    // The entry's own name wins when the index names this filter.
    std::string name = Attr(rf, "name");
    if (entry && Attr(entry, "cid") == cid && Attr(entry, "fid") == fid &&
        !Attr(entry, "name").empty()) {
      name = Attr(entry, "name");
    }
    Ok(r);
    r.Set("name", HtmlText(name));
    r.Set("description", HtmlText(rf.child("description").text().get(), 4000));
    // param_count counts the definition's params, not the entry's.
    r.Set("param_count", static_cast<int64_t>(Count(rf.child("params"), "param")));
    return;
  }
  if (!entry) {
    Refuse(r, kOutOfBounds);
    return;
  }
  Ok(r);
  r.Set("name", HtmlText(Attr(entry, "name")));
  r.Set("filters", fEngine.CustomFilters->RenderFilter(entry, p.Bool("simple")));
  r.Set("event", EventDisplayName(Attr(entry, "event")));
  const std::string desc = entry.child("description").text().get();
  if (!desc.empty()) r.Set("description", HtmlText(desc, 4000));
}

void TGuiFilters::SelectFilter(TGuiSession& s, const TRpcParams& p, TRpcValue& r) {
  TCVConfig& cfg = *fEngine.Config;
  TRepository& repo = *fEngine.Repository;
  // Write side: the parameter table may add missing parameters and save.
  TWriteGuard g(cfg.Lock());
  TReadGuard rg(repo.Lock());
  const int64_t index = p.Int("index");
  pugi::xml_node entry = Nth(cfg.Filters->NFilters, "filter", index);
  // An out-of-range index returns without any answer member.
  if (!entry) return;
  const std::string cid = Attr(entry, "cid"), fid = Attr(entry, "fid");
  if (cid != "custom") {
    const pugi::xml_node rf = repo.LocateFilter(cid, fid);
    if (!rf) {
      Refuse(r, "Can't find filter " + cid + ":" + fid);
      return;
    }
    std::string name = Attr(entry, "name");
    if (name.empty()) name = Attr(rf, "name");
    Ok(r);
    r.Set("name", HtmlText(name));
    r.Set("description", HtmlText(rf.child("description").text().get(), 4000));
    if (entry.child("params")) {
      bool copied = false;
      // The save runs under the write lock taken above, only when RenderParams reports through
      // `copied` that it changed the entry.
      r.Set("params", repo.RenderParams(entry.child("params"), rf.child("params"), &copied));
      if (copied) SaveFilters();
    }
    // Apply-to settings are answered only when the definition has an event other than on_connect.
    bool beyondConnect = false;
    for (pugi::xml_node ev : rf.child("events").children()) {
      beyondConnect = beyondConnect || std::string_view(ev.name()) != "on_connect";
    }
    if (beyondConnect) AddApplyTo(entry, r);
    AddListenerMembers(entry, r);
    return;
  }
  // For a custom entry the session switches to editing the list node itself: the old working
  // filter is freed, and index, ids and copy id are kept so FindEdited can find the entry again if
  // the list changes.
  s.FreeFilter();
  s.IsDirectEdit = true;
  s.FilterIndex = static_cast<int>(index);
  s.DirectCid = cid;
  s.DirectFid = fid;
  s.DirectCopyId = Attr(entry, "copy_id");
  s.FilterNode = entry;
  s.FindNodes();
  Ok(r);
  r.Set("name", HtmlText(Attr(entry, "name")));
  r.Set("filters", fEngine.CustomFilters->RenderFilter(entry, p.Bool("simple")));
  r.Set("event", EventDisplayName(Attr(entry, "event")));
  const std::string desc = entry.child("description").text().get();
  if (!desc.empty()) r.Set("description", HtmlText(desc, 4000));
  // Sender and recipient settings are answered unless the event is on_connect.
  if (Attr(entry, "event") != "on_connect") AddApplyTo(entry, r);
  AddListenerMembers(entry, r);
}

// --- scripts ------------------------------------------------------------------------

void TGuiFilters::GetScript(TGuiSession&, const TRpcParams& p, TRpcValue& r) {
  // Only names that ScriptFile knows reach a path, which is DataPath, the file name and ".php".
  const std::string file = ScriptFile(p.Str("script"));
  if (file.empty()) {
    Refuse(r, "Invalid script name '" + HtmlText(p.Str("script"), 64) + "'");
    return;
  }
  TCVConfig& cfg = *fEngine.Config;
  TReadGuard g(cfg.Lock());
  const std::string path = cfg.DataPath + file + ".php";
  Ok(r);
  // A missing script answers empty data; has_backup tells whether RestoreScript has a version to
  // go back to.
  r.Set("data", ReadFile(path));
  r.Set("has_backup", Exists(path + ".backup"));
}

void TGuiFilters::SetScript(TGuiSession&, const TRpcParams& p, TRpcValue& r) {
  const std::string file = ScriptFile(p.Str("script"));
  if (file.empty()) {
    Refuse(r, "Invalid script name '" + HtmlText(p.Str("script"), 64) + "'");
    return;
  }
  // Non-empty text is wrapped in "<?" and "?>" when they're missing: "echo 1;" becomes "<?\r\necho
  // 1;\r\n?>"; text that trims to nothing deletes the script.
  std::string data(Trim(p.Str("data")));
  if (!data.empty()) {
    if (data.rfind("<?", 0) != 0) data = "<?\r\n" + data;
    if (data.size() < 2 || data.compare(data.size() - 2, 2, "?>") != 0) data += "\r\n?>";
  }
  TCVConfig& cfg = *fEngine.Config;
  TWriteGuard g(cfg.Lock());
  const std::string path = cfg.DataPath + file + ".php";
  // The current script, if any, is copied to ".backup" before it is replaced or deleted, so one
  // earlier version is kept.
  if (Exists(path)) ReplaceFileAtomically(path + ".backup", ReadFile(path));
  if (data.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
  } else {
    ReplaceFileAtomically(path, data);
  }
  Ok(r);
}

void TGuiFilters::RestoreScript(TGuiSession& s, const TRpcParams& p, TRpcValue& r) {
  const std::string file = ScriptFile(p.Str("script"));
  if (file.empty()) {
    Refuse(r, "Invalid script name '" + HtmlText(p.Str("script"), 64) + "'");
    return;
  }
  {
    TCVConfig& cfg = *fEngine.Config;
    TWriteGuard g(cfg.Lock());
    const std::string path = cfg.DataPath + file + ".php";
    // Without a backup the script stays as it is; either way the current script is answered as by
    // GetScript.
    if (Exists(path + ".backup")) ReplaceFileAtomically(path, ReadFile(path + ".backup"));
  }
  // The write lock is released before GetScript takes the read lock.
  GetScript(s, p, r);
}

void TGuiFilters::RebuildFilters(TGuiSession&, const TRpcParams&, TRpcValue& r) {
  // Answers ok even when no rebuilder exists.
  if (fEngine.ScriptRebuilder) fEngine.ScriptRebuilder->RebuildScripts(true);
  Ok(r);
}

// --- catalogue -------------------------------------------------------------------------

void TGuiFilters::GetFiltersMeta(TGuiSession&, const TRpcParams&, TRpcValue& r) {
  // Per catalogue event: its id and the ids and names of its allowed conditions and actions; an
  // item without metadata gets an empty name.
  const TCustomFilters& cat = *fEngine.CustomFilters;
  TRpcValue events = TRpcValue::MakeArray();
  for (pugi::xml_node ev : cat.NEvents.children("event")) {
    TRpcValue one = TRpcValue::MakeStruct();
    one.Set("id", Attr(ev, "id"));
    for (const char* kind : {"conditions", "actions"}) {
      TRpcValue items = TRpcValue::MakeArray();
      for (pugi::xml_node it : ev.child(kind).children("item")) {
        const std::string id = Attr(it, "id");
        const pugi::xml_node meta =
            std::string_view(kind) == "conditions" ? cat.ConditionMeta(id) : cat.ActionMeta(id);
        TRpcValue item = TRpcValue::MakeStruct();
        item.Set("id", id);
        item.Set("name", Attr(meta, "name"));
        items.Append(item);
      }
      one.Set(kind, items);
    }
    events.Append(one);
  }
  Ok(r);
  r.Set("events", events);
}

namespace {

// "items": the names of the "item" children of a catalogue list.
void AnswerItemNames(pugi::xml_node list, TRpcValue& r) {
  TRpcValue items = TRpcValue::MakeArray();
  for (pugi::xml_node it : list.children("item")) items.Append(Attr(it, "name"));
  Ok(r);
  r.Set("items", items);
}

}  // namespace

void TGuiFilters::GetSubconditions(TGuiSession&, const TRpcParams&, TRpcValue& r) {
  // Answers the catalogue's subcondition names.
  AnswerItemNames(fEngine.CustomFilters->NSubConditions, r);
}

void TGuiFilters::GetVarSubconditions(TGuiSession&, const TRpcParams&, TRpcValue& r) {
  AnswerItemNames(fEngine.CustomFilters->NVarSubConditions, r);
}

// --- custom-filter editor ---------------------------------------------------------------

pugi::xml_node TGuiFilters::FindEdited(TGuiSession& s) {
  // First tries the remembered index if that entry still has the same cid, fid and copy_id, else
  // scans and stores the new position in FilterIndex; null when no entry matches, such as after
  // deletion or a change of its ids.
  const pugi::xml_node list = fEngine.Config->Filters->NFilters;
  const auto same = [&](pugi::xml_node e) {
    return Attr(e, "cid") == s.DirectCid && Attr(e, "fid") == s.DirectFid &&
           Attr(e, "copy_id") == s.DirectCopyId;
  };
  pugi::xml_node entry = Nth(list, "filter", s.FilterIndex);
  if (entry && same(entry)) return entry;
  int i = 0;
  for (pugi::xml_node e : list.children("filter")) {
    if (same(e)) {
      s.FilterIndex = i;
      return e;
    }
    ++i;
  }
  return {};
}

// Re-points a direct edit at the entry and its condition and action nodes; when the entry is gone,
// direct editing ends and the filter is freed.
bool TGuiFilters::Refind(TGuiSession& s) {
  const pugi::xml_node entry = FindEdited(s);
  if (!entry) {
    s.IsDirectEdit = false;
    s.FreeFilter();
    return false;
  }
  s.FilterNode = entry;
  s.FindNodes();
  return true;
}

// A working copy runs `body` with direct false and without the configuration's lock; a direct edit
// takes the write lock and refinds the entry first, refusing with kChanged if it's gone; with no
// filter at all it answers ok and skips `body`.
void TGuiFilters::WithEdit(TGuiSession& s, TRpcValue& r,
                           const std::function<void(bool direct)>& body) {
  if (!s.IsDirectEdit) {
    if (!s.FilterNode) {
      Ok(r);
      return;
    }
    body(false);
    return;
  }
  TWriteGuard g(fEngine.Config->Lock());
  if (!Refind(s)) {
    Refuse(r, kChanged);
    return;
  }
  body(true);
}

// A new working filter not yet in the list; FilterIndex -1 tells CommitCustomFilter to append it.
void TGuiFilters::AddCustomFilter(TGuiSession& s, const TRpcParams&, TRpcValue& r) {
  s.IsDirectEdit = false;
  s.NewCustomFilter();
  s.FilterIndex = -1;
  Ok(r);
}

// Copies the entry into a fresh working document so edits stay out of the list until commit; the
// kept ids let CommitCustomFilter find the entry again.
void TGuiFilters::EditCustomFilter(TGuiSession& s, const TRpcParams& p, TRpcValue& r) {
  TCVConfig& cfg = *fEngine.Config;
  TReadGuard g(cfg.Lock());
  TReadGuard rg(fEngine.Repository->Lock());
  const pugi::xml_node entry = Nth(cfg.Filters->NFilters, "filter", p.Int("index"));
  if (!entry) {
    Refuse(r, kOutOfBounds);
    return;
  }
  s.FilterIndex = static_cast<int>(p.Int("index"));
  s.IsDirectEdit = false;
  s.DirectCid = Attr(entry, "cid");
  s.DirectFid = Attr(entry, "fid");
  s.DirectCopyId = Attr(entry, "copy_id");
  s.NewCustomFilter();
  // Whatever root NewCustomFilter made is replaced by a copy of the entry.
  s.Filter->remove_child(s.Filter->document_element());
  s.Filter->append_copy(entry);
  s.FindNodes();
  if (!entry.child("description")) {
    LogWarning("The filter '" + Attr(entry, "name") + "' has no description");
  }
  Ok(r);
  r.Set("description", std::string(entry.child("description").text().get()));
  r.Set("event", EventDisplayName(Attr(entry, "event")));
}

void TGuiFilters::RenderFilterFn(TGuiSession& s, const TRpcParams& p, TRpcValue& r) {
  WithEdit(s, r, [&](bool) {
    Ok(r);
    r.Set("html", fEngine.CustomFilters->RenderFilter(s.FilterNode, p.Bool("simple")));
  });
}

// Parses before any lock; an unknown condition id is skipped, an unknown action refuses, and items
// added earlier in the same call stay when a later one is refused.
void TGuiFilters::AddItems(TGuiSession& s, const TRpcParams& p, TRpcValue& r, bool conditions) {
  pugi::xml_document items;
  if (const auto error = ParseXml(items, p.Str("items"))) {
    Refuse(r, "Invalid XML: " + *error);
    return;
  }
  const TCustomFilters& cat = *fEngine.CustomFilters;
  WithEdit(s, r, [&](bool) {
    pugi::xml_node parent = conditions ? s.NConditions : s.NActions;
    if (!parent) parent = s.FilterNode.append_child(conditions ? "conditions" : "actions");
    const char* tag = conditions ? "condition" : "action";
    for (pugi::xml_node item : items.document_element().children()) {
      const std::string id = Attr(item, "id");
      const pugi::xml_node meta = conditions ? cat.ConditionMeta(id) : cat.ActionMeta(id);
      if (!meta) {
        if (conditions) continue;
        Refuse(r, "Unknown action '" + HtmlText(id, 64) + "'");
        return;
      }
      // A "once" item is refused when one is already present, including one added earlier in this
      // call.
      if (AttrEquals(meta, "once", "1") && parent.find_child_by_attribute(tag, "id", id.c_str())) {
        Refuse(r, std::string(conditions ? "The condition '" : "The action '") + PlainName(meta) +
                      "' can be used only once");
        return;
      }
      pugi::xml_node added = parent.append_child(tag);
      SetAttr(added, "id", id);
      // Conditions whose metadata sets has_uid get a fresh uid for their data file.
      if (conditions && AttrEquals(meta, "has_uid", "1")) SetAttr(added, "uid", NewConditionUid());
      // A params child is added when the metadata has a default, stored as value, or has_params is
      // 1.
      if (meta.attribute("default") || AttrEquals(meta, "has_params", "1")) {
        pugi::xml_node params = added.append_child("params");
        if (meta.attribute("default")) SetAttr(params, "value", Attr(meta, "default"));
      }
    }
    Ok(r);
  });
}

void TGuiFilters::AddConditions(TGuiSession& s, const TRpcParams& p, TRpcValue& r) {
  AddItems(s, p, r, true);
}

void TGuiFilters::AddActions(TGuiSession& s, const TRpcParams& p, TRpcValue& r) {
  AddItems(s, p, r, false);
}

void TGuiFilters::DelFilterItems(TGuiSession& s, const TRpcParams& p, TRpcValue& r) {
  pugi::xml_document items;
  if (const auto error = ParseXml(items, p.Str("items"))) {
    Refuse(r, "Invalid XML: " + *error);
    return;
  }
  // WithEdit takes no lock for a working copy, so the write lock covering the removal of list
  // files is taken here; for a direct edit WithEdit takes it.
  std::optional<TWriteGuard> g;
  if (!s.IsDirectEdit) g.emplace(fEngine.Config->Lock());  // list files
  WithEdit(s, r, [&](bool) {
    std::vector<pugi::xml_node> marked;
    // t "c" names a condition, anything else an action; idx is its position, and duplicate,
    // missing or out-of-range positions are dropped.
    for (pugi::xml_node item : items.document_element().children()) {
      const bool cond = Attr(item, "t") == "c";
      const pugi::xml_node n = Nth(cond ? s.NConditions : s.NActions, cond ? "condition" : "action",
                                   item.attribute("idx").as_llong(-1));
      if (n && std::find(marked.begin(), marked.end(), n) == marked.end()) marked.push_back(n);
    }
    // Every position is resolved to a node before any removal, so removing one can't shift the
    // others.
    for (auto it = marked.rbegin(); it != marked.rend(); ++it) {
      if (std::string_view(it->name()) == "condition") {
        const std::string uid = Attr(*it, "uid");
        std::error_code ec;
        if (IsConditionUid(uid)) fs::remove(fEngine.Config->DataPath + uid + ".txt", ec);
      }
      it->parent().remove_child(*it);
    }
    Ok(r);
  });
}

void TGuiFilters::MoveItem(TGuiSession& s, const TRpcParams& p, TRpcValue& r, bool up) {
  WithEdit(s, r, [&](bool) {
    const bool cond = p.Bool("is_condition");
    pugi::xml_node parent = cond ? s.NConditions : s.NActions;
    const char* tag = cond ? "condition" : "action";
    const int64_t index = p.Int("index");
    const int count = Count(parent, tag);
    // Up needs 1 ≤ index ≤ count-1, down 0 ≤ index ≤ count-2: with three conditions, index 2 can
    // move up but not down; out of range returns without ok or html.
    if (up ? (index < 1 || index > count - 1) : (index < 0 || index > count - 2)) return;
    const pugi::xml_node item = Nth(parent, tag, index);
    if (up) {
      parent.insert_move_before(item, item.previous_sibling(tag));
    } else {
      parent.insert_move_after(item, item.next_sibling(tag));
    }
    Ok(r);
    r.Set("html", fEngine.CustomFilters->RenderFilter(s.FilterNode, p.Bool("simple")));
  });
}

void TGuiFilters::UpFilterItem(TGuiSession& s, const TRpcParams& p, TRpcValue& r) {
  MoveItem(s, p, r, true);
}

void TGuiFilters::DownFilterItem(TGuiSession& s, const TRpcParams& p, TRpcValue& r) {
  MoveItem(s, p, r, false);
}

void TGuiFilters::ToggleConditionLogic(TGuiSession& s, const TRpcParams&, TRpcValue& r) {
  WithEdit(s, r, [&](bool direct) {
    if (!s.NConditions) s.NConditions = s.FilterNode.append_child("conditions");
    // Only "0" flips to "1"; a missing or other value becomes "0".
    SetAttr(s.NConditions, "any", AttrEquals(s.NConditions, "any", "0") ? "1" : "0");
    // Direct edits are saved at once; a working copy waits for the commit.
    if (direct) SaveFilters();
    Ok(r);
  });
}

void TGuiFilters::TriggerFilterParam(TGuiSession& s, const TRpcParams& p, TRpcValue& r) {
  WithEdit(s, r, [&](bool direct) {
    const bool cond = p.Bool("is_condition");
    pugi::xml_node item =
        Nth(cond ? s.NConditions : s.NActions, cond ? "condition" : "action", p.Int("index"));
    if (item) {
      pugi::xml_node params = item.child("params");
      if (!params) params = item.append_child("params");
      // A value of "1" becomes "0"; anything else, including none, becomes "1".
      SetAttr(params, "value", AttrEquals(params, "value", "1") ? "0" : "1");
      if (direct) SaveFilters();
    }
    Ok(r);
  });
}

void TGuiFilters::GetCustomFilterParams(TGuiSession& s, const TRpcParams& p, TRpcValue& r) {
  WithEdit(s, r, [&](bool) {
    // Remembers which item was opened; SetCustomFilterParams and GetItemDesc act on this item
    // later, so this call must come first.
    s.ParamIndex = static_cast<int>(p.Int("index"));
    s.IsCondition = p.Bool("is_condition");
    const pugi::xml_node item = Nth(s.IsCondition ? s.NConditions : s.NActions,
                                    s.IsCondition ? "condition" : "action", s.ParamIndex);
    Ok(r);
    // The item is answered as raw XML; an unknown index answers empty data.
    r.Set("data", item ? XmlText(item) : std::string());
  });
}

void TGuiFilters::SetCustomFilterParams(TGuiSession& s, const TRpcParams& p, TRpcValue& r) {
  pugi::xml_document data;
  if (const auto error = ParseXml(data, p.Str("data"))) {
    Refuse(r, "Invalid XML: " + *error);
    return;
  }
  WithEdit(s, r, [&](bool direct) {
    pugi::xml_node item = Nth(s.IsCondition ? s.NConditions : s.NActions,
                              s.IsCondition ? "condition" : "action", s.ParamIndex);
    if (!item) {
      Ok(r);
      return;
    }
    // The item keeps its own id and uid: they name code and list files.
    const std::string id = Attr(item, "id"), uid = Attr(item, "uid");
    // All other attributes and children are cleared, then the caller's root attributes, except id
    // and uid, and children are copied in, with id put first.
    const bool hadUid = static_cast<bool>(item.attribute("uid"));
    while (item.first_attribute()) item.remove_attribute(item.first_attribute());
    while (item.first_child()) item.remove_child(item.first_child());
    const pugi::xml_node source = data.document_element();
    for (pugi::xml_attribute a : source.attributes()) {
      const std::string_view name = a.name();
      if (name == "id" || name == "uid") continue;
      item.append_attribute(a.name()) = a.value();
    }
    item.prepend_attribute("id") = id.c_str();
    if (hadUid) item.append_attribute("uid") = uid.c_str();
    for (pugi::xml_node c : source.children()) item.append_copy(c);
    if (direct) SaveFilters();
    Ok(r);
  });
}

void TGuiFilters::GetItemDesc(TGuiSession& s, const TRpcParams&, TRpcValue& r) {
  WithEdit(s, r, [&](bool) {
    const TCustomFilters& cat = *fEngine.CustomFilters;
    const pugi::xml_node item = Nth(s.IsCondition ? s.NConditions : s.NActions,
                                    s.IsCondition ? "condition" : "action", s.ParamIndex);
    // Renders the item chosen by GetCustomFilterParams with its catalogue metadata; html is left
    // out when either is missing.
    const std::string id = Attr(item, "id");
    const pugi::xml_node meta = s.IsCondition ? cat.ConditionMeta(id) : cat.ActionMeta(id);
    Ok(r);
    if (item && meta) r.Set("html", TCustomFilters::RenderItem(meta, item, s.IsCondition));
  });
}

namespace {

bool NameCharAllowed(char c) {
  // Filter names may hold only space, "!#$%()-@[]_", ASCII letters and digits.
  return c == ' ' || c == '!' || c == '#' || c == '$' || c == '%' || c == '(' || c == ')' ||
         c == '-' || (c >= '0' && c <= '9') || c == '@' || (c >= 'A' && c <= 'Z') || c == '[' ||
         c == ']' || c == '_' || (c >= 'a' && c <= 'z');
}

bool MissingParams(pugi::xml_node item, pugi::xml_node meta, bool condition) {
  // Missing when the metadata requires params and they're absent or empty, when the list or file
  // conditions lack list or filename, or when the to-list actions lack unit.
  const std::string id = Attr(item, "id");
  const pugi::xml_node params = item.child("params");
  if (AttrEquals(meta, "has_params", "1") &&
      (!params || (!params.first_attribute() && !params.first_child()))) {
    return true;
  }
  if (condition) {
    if ((id == "sndr_in_list" || id == "rcpt_in_list" || id == "rcpts_in_list") &&
        !params.attribute("list")) {
      return true;
    }
    return (id == "sndr_in_file" || id == "rcpt_in_file" || id == "rcpts_in_file") &&
           !params.attribute("filename");
  }
  return (id == "ip_to_list" || id == "sndr_to_list" || id == "rcpt_to_list" ||
          id == "rcpts_to_list") &&
         !params.attribute("unit");
}

}  // namespace

void TGuiFilters::CommitCustomFilter(TGuiSession& s, const TRpcParams& p, TRpcValue& r) {
  // Checks that need no lock run first: a non-empty trimmed name of allowed characters, a known
  // event, then valid ids.
  const std::string name(Trim(p.Str("name")));
  const std::string event = p.Str("event"), cid = p.Str("cid"), fid = p.Str("fid");
  if (name.empty()) {
    Refuse(r, "The 'Filter Name' can not be empty");
    return;
  }
  for (const char c : name) {
    if (!NameCharAllowed(c)) {
      Refuse(r, "The 'Filter Name' can't contain " + std::string(1, c));
      return;
    }
  }
  const TCustomFilters& cat = *fEngine.CustomFilters;
  const pugi::xml_node eventMeta = cat.EventMeta(event);
  if (!eventMeta) {
    Refuse(r, "Unknown event '" + HtmlText(event, 64) + "'");
    return;
  }
  if (!IsFilterId(cid) || !IsFilterId(fid)) {
    Refuse(r, "Invalid filter id '" + HtmlText(cid, 64) + ":" + HtmlText(fid, 64) + "'");
    return;
  }
  TWriteGuard g(fEngine.Config->Lock());
  if (s.IsDirectEdit && !Refind(s)) {
    Refuse(r, kChanged);
    return;
  }
  if (!s.FilterNode) {
    Refuse(r, "The filter must have at least one condition");
    return;
  }
  // A null conditions or actions node has no children, so a missing element and an empty one get
  // the same refusal.
  if (!s.NConditions.child("condition")) {
    Refuse(r, "The filter must have at least one condition");
    return;
  }
  if (!s.NActions.child("action")) {
    Refuse(r, "The filter must have at least one action");
    return;
  }
  // The first item not allowed for the event or missing parameters refuses, and id tells which:
  // "c0" is the first condition, "a2" the third action.
  const auto check = [&](pugi::xml_node parent, const char* tag, bool condition) {
    int j = 0;
    const char* word = condition ? "The condition '" : "The action '";
    for (pugi::xml_node item : parent.children(tag)) {
      const std::string id = Attr(item, "id");
      const pugi::xml_node meta = condition ? cat.ConditionMeta(id) : cat.ActionMeta(id);
      const std::string shown = meta ? PlainName(meta) : HtmlText(id, 64);
      std::string error;
      if (!meta || !eventMeta.child(condition ? "conditions" : "actions")
                        .find_child_by_attribute("item", "id", id.c_str())) {
        error = word + shown + "' is not allowed for selected event";
      } else if (MissingParams(item, meta, condition)) {
        error = word + shown + "' requires additional parameters";
      }
      if (!error.empty()) {
        Refuse(r, error);
        r.Set("id", std::string(condition ? "c" : "a") + std::to_string(j));
        return false;
      }
      ++j;
    }
    return true;
  };
  if (!check(s.NConditions, "condition", true) || !check(s.NActions, "action", false)) return;
  pugi::xml_node list = fEngine.Config->Filters->NFilters;
  // A new filter may not reuse a listed cid:fid; edits of an existing entry skip this.
  if (s.FilterIndex < 0) {
    for (pugi::xml_node e : list.children("filter")) {
      if (Attr(e, "cid") == cid && Attr(e, "fid") == fid) {
        Refuse(r, "The filter '" + HtmlText(name) + "' is already exist");
        return;
      }
    }
  }
  pugi::xml_node node = s.FilterNode;
  SetAttr(node, "cid", cid);
  SetAttr(node, "fid", fid);
  SetAttr(node, "name", name);
  SetAttr(node, "event", event);
  pugi::xml_node desc = node.child("description");
  if (!desc) desc = node.append_child("description");
  // The description is the first child's value, a CDATA node made when the element is empty.
  if (!desc.first_child()) desc.append_child(pugi::node_cdata);
  desc.first_child().set_value(p.Str("description").c_str());
  // A direct edit changed the list node itself, so only the kept ids are updated; a new filter is
  // appended as a copy; an edited copy replaces its source entry at the same position.
  if (s.IsDirectEdit) {
    s.DirectCid = cid;
    s.DirectFid = fid;
  } else if (s.FilterIndex < 0) {
    list.append_copy(node);
  } else {
    // The entry this copy was taken from, wherever it is now.
    pugi::xml_node target = FindEdited(s);
    if (!target) {
      Refuse(r, kChanged);
      return;
    }
    list.insert_copy_after(node, target);
    list.remove_child(target);
  }
  SaveFilters();
  Ok(r);
}

// --- repository-filter parameters ----------------------------------------------------------

// The list entry "filter_index" and the repository filter "cid":"fid" that a
// parameter call names; both null, with `r` refused, when either is missing.
// The caller holds the configuration's and the repository's locks.
std::pair<pugi::xml_node, pugi::xml_node> TGuiFilters::ParamTarget(const TRpcParams& p,
                                                                   TRpcValue& r) {
  const int64_t index = p.Int("filter_index");
  const pugi::xml_node list = fEngine.Config->Filters->NFilters;
  const pugi::xml_node entry = Nth(list, "filter", index);
  if (!entry) {
    // The message gives index and list size: index 7 of 5 entries gives "7/5".
    Refuse(r, "The filter index out of range: " + std::to_string(index) + "/" +
                  std::to_string(Count(list, "filter")));
    return {};
  }
  const std::string cid = p.Str("cid"), fid = p.Str("fid");
  const pugi::xml_node rf = fEngine.Repository->LocateFilter(cid, fid);
  if (!rf) {
    Refuse(r, "Can't find filter " + cid + ":" + fid);
    return {};
  }
  return {entry, rf};
}

void TGuiFilters::GetFilterParam(TGuiSession&, const TRpcParams& p, TRpcValue& r) {
  TCVConfig& cfg = *fEngine.Config;
  TRepository& repo = *fEngine.Repository;
  TReadGuard g(cfg.Lock());
  TReadGuard rg(repo.Lock());
  const auto [entry, rf] = ParamTarget(p, r);
  if (!entry) return;
  Ok(r);
  // param_index picks the entry's param, not the definition's; ok without members when out of
  // range.
  const pugi::xml_node param = Nth(entry.child("params"), "param", p.Int("param_index"));
  if (!param) return;
  r.Set("type", Attr(param, "type"));
  // List parameters keep their value as the first child's text, the others in the value attribute.
  r.Set("value", Attr(param, "type") == "list" ? std::string(param.first_child().value())
                                               : Attr(param, "value"));
}

void TGuiFilters::SetFilterParam(TGuiSession&, const TRpcParams& p, TRpcValue& r) {
  TCVConfig& cfg = *fEngine.Config;
  TRepository& repo = *fEngine.Repository;
  TWriteGuard g(cfg.Lock());
  TReadGuard rg(repo.Lock());
  const auto [entry, rf] = ParamTarget(p, r);
  if (!entry) return;
  pugi::xml_node param = Nth(entry.child("params"), "param", p.Int("param_index"));
  if (!param) {
    Ok(r);
    return;
  }
  const std::string type = Attr(param, "type"), value = p.Str("value");
  if (type == "integer") {
    if (!ParseInt32(value)) {
      Refuse(r, "The integer value is required");
      return;
    }
    SetAttr(param, "value", value);
  } else if (type == "list") {
    std::string joined;
    // Lines of either break kind are joined with "|" and empty ones dropped: "a\r\n\r\nb" gives
    // "a|b".
    for (const std::string& line : Split(value, '\n')) {
      for (const std::string& part : Split(line, '\r')) {
        if (part.empty()) continue;
        joined += (joined.empty() ? "" : "|") + part;
      }
    }
    pugi::xml_node child = param.first_child();
    if (!child) child = param.append_child(pugi::node_cdata);
    child.set_value(joined.c_str());
  } else {
    SetAttr(param, "value", value);
  }
  SaveFilters();
  // The definition's param with the same id renders the value when found, else the entry's own
  // param is passed for both.
  const pugi::xml_node def =
      rf.child("params").find_child_by_attribute("param", "id", Attr(param, "id").c_str());
  Ok(r);
  r.Set("html", TBaseRepository::RenderParam(def ? def : param, param));
}
