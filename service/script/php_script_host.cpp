#include "service/script/php_script_host.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/password_cipher.h"
#include "common/rw_lock.h"
#include "service/config/cv_config.h"
#include "service/engine/engine.h"
#include "common/process.h"
#include "service/filters/accounts_tree.h"
#include "service/filters/apply_to.h"
#include "service/msg/email_addr.h"
#include "service/msg/mime_header.h"
#include "service/msg/mime_part.h"
#include "service/net/dns.h"
#include "service/net/host_addresses.h"
#include "service/net/spf.h"
#include "service/script/msg_objects.h"
#include "service/script/php_engine.h"
#include "service/script/scanner_natives.h"
#include "service/script/script_natives.h"
#include "service/script/script_session.h"
#include "service/storage/list_natives.h"
#include "service/vars/vars.h"

namespace {

// Settings no ini file may change: errors never go to the output as HTML or
// otherwise, and output is never buffered.
constexpr const char* kFixedIni =
    "html_errors=0\n"
    "display_errors=0\n"
    "display_startup_errors=0\n"
    "output_buffering=0\n"
    "implicit_flush=1\n"
    "register_argc_argv=0\n"
    "max_input_time=-1\n";

std::mutex engineLock;
bool engineStarted = false;

void PhpLog(const IScriptSession* session, std::string_view text) {
  TCVEngine* engine = CVEngine();
  if (!engine || !engine->PhpLog) return;
  engine->PhpLog->Write(text, session ? session->LogId() : -1, {}, {},
                        session ? session->LogTick() : -1);
}

IScriptSession* SessionOf(void* session) {
  return static_cast<IScriptSession*>(session);
}

// --- callbacks of the engine (C), never throwing into it -------------------

extern "C" void OnWrite(void* session, const char* text, size_t len) {
  try {
    PhpLog(SessionOf(session), std::string_view(text, len));
  } catch (const std::exception& e) {
    PhpLog(nullptr, std::string("!embed_ub_write: ") + e.what());
  } catch (...) {
  }
}

extern "C" void OnLog(void* session, const char* text) {
  try {
    PhpLog(SessionOf(session), std::string("LOG: ") + text);
  } catch (const std::exception& e) {
    PhpLog(nullptr, std::string("!embed_log_message: ") + e.what());
  } catch (...) {
  }
}

extern "C" void OnSessionLog(void* session, const char* text, long level) {
  try {
    if (!session) return;
    const TMsgPriority priority = level <= 0 ? mpLow : level == 1 ? mpMedium : mpHigh;
    SessionOf(session)->ScriptLog(text, priority);
  } catch (...) {
  }
}

extern "C" long long OnMsgSize(void* msg) {
  return msg ? static_cast<TMsg*>(msg)->RawSize : 0;
}

extern "C" int OnCanApply(void* session, const char* name, size_t nameLen, const char* cid,
                          size_t cidLen, const char* fid, size_t fidLen, const char* copy) {
  try {
    TCVEngine* engine = CVEngine();
    if (!engine || !session) return 1;
    IScriptSession& s = *SessionOf(session);
    TCVConfig& config = *engine->Config;
    std::optional<std::string> copyId;
    if (copy) copyId = copy;
    TApplyResult result;
    {
      TReadGuard guard(config.Lock());
      if (config.Filters) {
        result = CanApplyFilter(config.Filters->NFilters, config.AccPath, s.ApplySubject(),
                                std::string(cid, cidLen), std::string(fid, fidLen), copyId);
      }
    }
    if (config.LogFilterNames) {
      s.ScriptLog("+Filter: \"" + std::string(name, nameLen) + "\"" + result.suffix, mpHigh);
    }
    return result.apply ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

std::string AccountsFolder() {
  TCVEngine* engine = CVEngine();
  return engine ? engine->Config->AccPath : std::string();
}

// Local as TEmailAddr::IsLocal says, through the cached accounts tree.
bool IsLocalAddress(const TEmailAddr& address) {
  if (address.Domain().empty()) return !address.User().empty();
  return TAccountsTree::Shared().HasDomain(AccountsFolder(), address.Domain());
}

extern "C" int OnLocalAddr(const char* addr, size_t len) {
  try {
    return IsLocalAddress(TEmailAddr(Trim(std::string_view(addr, len)))) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

char* CopyOut(const std::string& text, size_t& len) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = 0;
  len = text.size();
  return copy;
}

extern "C" int OnParseAddr(const char* addr, size_t len, char** user, size_t* userLen,
                           char** domain, size_t* domainLen) {
  try {
    const TEmailAddr parsed(std::string_view(addr, len));
    *user = CopyOut(parsed.User(), *userLen);
    *domain = CopyOut(parsed.Domain(), *domainLen);
    return IsLocalAddress(parsed) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// The good and bad lists, for the scripts' list functions.
TListStore* Lists() {
  TCVEngine* engine = CVEngine();
  return engine ? engine->ListStore.get() : nullptr;
}

char* CopyText(const std::string& text) {
  size_t len = 0;
  return CopyOut(text, len);
}

extern "C" int OnEmailInList(const char* addr, int* found, int* isGood, char** email, char** reason,
                             char** expire) {
  try {
    TListStore* lists = Lists();
    if (!lists || !lists->Cache()->Loaded()) return 0;
    const TEmailRec rec = lists->LookupEmail(std::string(Trim(addr)));
    *found = rec.found;
    *isGood = rec.is_good;
    *email = CopyText(rec.email);
    *reason = CopyText(rec.reason);
    *expire = CopyText(rec.expire);
    return 1;
  } catch (...) {
    return 0;
  }
}

extern "C" int OnAddEmails(const char* addrs, int isGood, const char* reason, long minutes,
                           int renew) {
  try {
    TListStore* lists = Lists();
    return lists && AddEmailsToList(*lists, addrs, isGood, reason, minutes, renew) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// The file an administrator finds next to the logs after a script passed
// an address that is none.
void WriteListErrorFile(const IScriptSession* s) {
  TCVEngine* engine = CVEngine();
  if (!engine) return;
  std::string text = "cv_add_ip_to_list\r\n--------------------------\r\n";
  if (s) text += s->ErrorFacts();
  std::ofstream(engine->Config->LogsPath + "cv_error.log", std::ios::binary | std::ios::trunc)
      << text;
}

extern "C" int OnAddIp(void* session, const char* ip, int isGood, const char* reason, long minutes,
                       char* error, size_t errorSize) {
  try {
    TListStore* lists = Lists();
    if (!lists) return 0;
    const TIpAddResult result = AddIpToList(*lists, ip, isGood, reason, minutes);
    if (!result.error.empty()) {
      if (result.error.rfind("Invalid IP address '", 0) == 0) {
        WriteListErrorFile(SessionOf(session));
      }
      std::snprintf(error, errorSize, "%s", result.error.c_str());
      return -1;
    }
    return result.added ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// The script's door to the outbound queue. Without a target the message goes
// to the recipient's mail exchangers, or, for a local recipient, to the
// session's own server; with a user name the delivery logs in first.
extern "C" int OnSendMail(void* session, void* msg, const char* sender, const char* recipient,
                          const char* target, const char* user, const char* password) {
  try {
    TCVEngine* engine = CVEngine();
    if (!engine || !engine->Delivery || !msg) return 0;
    const IScriptSession* s = SessionOf(session);
    std::string server = target;
    if (server.empty()) {
      if (!TEmailAddr(recipient).IsLocal(engine->Config->AccPath)) {
        server = "undefined";
      } else if (s) {
        server = s->ServerAddress();
      } else {
        return 0;
      }
    }
    TSmtpCommands commands;
    if (*user != '\0') {
      // The queue skips the first command of a list: the greeting's place.
      commands = {{"EHLO localhost", 2},
                  {"EHLO localhost", 2},
                  {"AUTH LOGIN", 3},
                  {Base64Encode(user), 3},
                  {Base64Encode(password), 2},
                  {std::string("MAIL FROM: <") + sender + ">", 2},
                  {std::string("RCPT TO: <") + recipient + ">", 2},
                  {"DATA", 3}};
    }
    TQueueSubmission submission;
    submission.sender = sender;
    submission.groups = {{recipient, server, commands}};
    submission.msg = static_cast<const TMsg*>(msg);
    submission.canNotify = false;
    return engine->Delivery->Send(submission) == TQueueResult::Queued ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// --- DNS, programs, the script lock, configured lists, SPF -------------------

// A resolver with the configured server, time-out and transport.
std::optional<TDnsClient> ConfiguredDns() {
  TCVEngine* engine = CVEngine();
  if (!engine) return std::nullopt;
  TCVConfig& config = *engine->Config;
  TReadGuard guard(config.Lock());
  return TDnsClient(DnsSettingsFrom(config));
}

char* MallocText(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = 0;
  return copy;
}

// Hands `records` over in malloc'd C form; on failure nothing is handed over.
void RecordsOut(const std::vector<cvphp_record>& records, cvphp_record** out, size_t* count) {
  *out = nullptr;
  *count = 0;
  if (records.empty()) return;
  auto* copy = static_cast<cvphp_record*>(std::calloc(records.size(), sizeof(cvphp_record)));
  if (!copy) return;
  std::memcpy(copy, records.data(), records.size() * sizeof(cvphp_record));
  *out = copy;
  *count = records.size();
}

extern "C" void OnDnsQuery(const char* query, long type, long timeoutMs, cvphp_dns_answer* out) {
  std::vector<cvphp_record> records;
  try {
    const std::optional<TDnsClient> dns = ConfiguredDns();
    if (!dns) return;
    const TScriptDnsAnswer answer = ScriptDnsQuery(*dns, query, type, timeoutMs);
    out->rcode = answer.rcode;
    out->ttl = answer.ttl;
    out->value_kind = static_cast<int>(answer.kind);
    for (const TScriptDnsRecord& r : answer.records) {
      records.push_back({MallocText(r.host), MallocText(r.value), r.value.size(), r.pri});
    }
    RecordsOut(records, &out->records, &out->count);
  } catch (...) {
    for (cvphp_record& r : records) {
      std::free(r.name);
      std::free(r.value);
    }
    out->records = nullptr;
    out->count = 0;
  }
}

extern "C" void OnRun(const char* program, const char* params, const char* const* args,
                      size_t argCount, long timeoutS, long limitS, cvphp_run_result* out) {
  try {
    std::vector<std::string> argv;
    if (params) {
      argv = SplitCommandLine(params);
    } else {
      argv.assign(args, args + argCount);
    }
    const TProgramRun run =
        RunProgram(program, argv, ProgramTimeout(timeoutS, limitS), &ServiceStopping);
    if (!run.error.empty()) {
      out->error = MallocText(run.error);
      return;
    }
    out->status = run.status == TProgramRun::TimedOut     ? CVPHP_RUN_TIMED_OUT
                  : run.status == TProgramRun::Terminated ? CVPHP_RUN_TERMINATED
                                                          : CVPHP_RUN_EXITED;
    out->exit_code = run.exitCode;
    out->output = MallocText(run.output);
    out->output_len = out->output ? run.output.size() : 0;
    out->truncated = run.truncated ? 1 : 0;
  } catch (const std::exception& e) {
    out->error = MallocText(std::string("Can't create process '") + program + "', " + e.what());
  } catch (...) {
    out->error = MallocText(std::string("Can't create process '") + program + "'");
  }
}

extern "C" void OnLock() {
  ScriptLockEnter();
}

extern "C" void OnUnlock() {
  ScriptLockLeave();
}

// Whether `text` is in one of the configured word lists.
int InWordList(const char* text, size_t len, TWordList TCVConfig::*list) {
  try {
    TCVEngine* engine = CVEngine();
    if (!engine) return 0;
    TCVConfig& config = *engine->Config;
    TReadGuard guard(config.Lock());
    return (config.*list).Contains(Trim(std::string_view(text, len))) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" int OnKnownTld(const char* text, size_t len) {
  return InWordList(text, len, &TCVConfig::TLDs);
}

extern "C" int OnGoodDomain(const char* text, size_t len) {
  return InWordList(text, len, &TCVConfig::GoodDomains);
}

extern "C" int OnLocalIp(const char* text, size_t len) {
  try {
    const std::string ip(Trim(std::string_view(text, len)));
    return ip == "127.0.0.1" || IsHostAddress(ip) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" void OnParseField(const char* value, size_t len, cvphp_field* out) {
  std::vector<cvphp_record> params;
  try {
    THeaderField field;
    field.SetValue(std::string_view(value, len));
    field.ParseParams();
    out->type = MallocText(field.Type());
    for (int i = 0; i < field.ParamCount(); ++i) {
      const TFieldParam& p = field.ParamByIndex(i);
      if (p.Name.empty()) continue;
      params.push_back({MallocText(p.Name), MallocText(p.Value), p.Value.size(), 0});
    }
    RecordsOut(params, &out->params, &out->count);
  } catch (...) {
    for (cvphp_record& r : params) {
      std::free(r.name);
      std::free(r.value);
    }
    out->params = nullptr;
    out->count = 0;
  }
}

extern "C" void OnSpfCheck(const char* ip, const char* sender, const char* helo, long timeoutMs,
                           cvphp_spf_result* out) {
  try {
    const std::optional<TDnsClient> dns = ConfiguredDns();
    if (!dns) {
      out->result = static_cast<int>(TSpfResult::TempError);
      return;
    }
    TDnsSpfResolver resolver(*dns);
    TSpfRequest request;
    request.ip = ip;
    request.sender = sender;
    request.helo = helo;
    if (timeoutMs > 0 && timeoutMs < request.timeoutMs)
      request.timeoutMs = static_cast<int>(timeoutMs);
    const TSpfOutcome outcome = CheckSpf(resolver, request);
    out->result = static_cast<int>(outcome.result);
    out->mechanism = MallocText(outcome.mechanism);
    out->explanation = MallocText(outcome.explanation);
    out->lookups = outcome.lookups;
    out->error = MallocText(outcome.error);
  } catch (...) {
    out->result = static_cast<int>(TSpfResult::TempError);
  }
}

// --- variable stores ---------------------------------------------------------

cvphp_value ToValue(const TVarRec& rec) {
  cvphp_value v{};
  switch (rec.type_) {
    case vtInt:
      v.type = CVPHP_INT;
      v.i = rec.val_i;
      break;
    case vtBool:
      v.type = CVPHP_BOOL;
      v.b = rec.val_b ? 1 : 0;
      break;
    case vtDouble:
      v.type = CVPHP_DOUBLE;
      v.d = rec.val_d;
      break;
    default:
      v.type = CVPHP_STRING;
      v.str = rec.val_s.data();
      v.len = rec.val_s.size();
      break;
  }
  return v;
}

void SetFromValue(TVars& vars, const std::string& name, const cvphp_value& v) {
  switch (v.type) {
    case CVPHP_INT:
      // Integers that do not fit the store's 32 bits keep their value as a float.
      if (v.i >= INT32_MIN && v.i <= INT32_MAX) {
        vars.SetInt(name, static_cast<int32_t>(v.i));
      } else {
        vars.SetDouble(name, static_cast<double>(v.i));
      }
      break;
    case CVPHP_BOOL:
      vars.SetBool(name, v.b != 0);
      break;
    case CVPHP_DOUBLE:
      vars.SetDouble(name, v.d);
      break;
    default:
      vars.SetStr(name, std::string(v.str ? v.str : "", v.len));
      break;
  }
}

bool SameValue(const TVarRec& rec, const cvphp_value& v) {
  const cvphp_value old = ToValue(rec);
  if (old.type != v.type) return false;
  switch (v.type) {
    case CVPHP_INT:
      return old.i == v.i;
    case CVPHP_BOOL:
      return old.b == v.b;
    case CVPHP_DOUBLE:
      return old.d == v.d;
    default:
      return std::string_view(old.str, old.len) == std::string_view(v.str ? v.str : "", v.len);
  }
}

// A store as the engine sees it: a copy of its entries, taken before the run
// (under the store's lock for the engine-wide one), and the entries the
// script gave back. The engine fills PHP's arrays from the copy, so no lock
// is held and no code of ours runs while PHP may end the run with a fatal
// error (a longjmp); and the callback that takes entries back catches
// everything, so no C++ exception ever crosses PHP's C frames.
//
// The engine-wide store remembers what it gave the script, so that only keys
// the script added or changed go back: concurrent runs then merge key by key
// instead of writing back stale values.
class TStoreCopy {
 public:
  // Copies `store` in; the entries the script gives back go to `back` (the
  // same store for the session's own, a private one for the engine-wide).
  TStoreCopy(const TVars& store, TVars* back, bool changesOnly = false)
      : fBack(back), fOnlyChanges(changesOnly) {
    fGiven.reserve(store.Count());
    for (const auto& [name, rec] : store) fGiven.emplace_back(name, rec);
    // Views into fGiven, which no longer changes.
    fEntries.reserve(fGiven.size());
    for (const auto& [name, rec] : fGiven) {
      fEntries.push_back({name.data(), name.size(), ToValue(rec)});
    }
  }
  TStoreCopy(const TStoreCopy&) = delete;
  TStoreCopy& operator=(const TStoreCopy&) = delete;

  cvphp_store Store() { return {fEntries.data(), fEntries.size(), this, fBack ? Set : nullptr}; }

 private:
  static void Set(void* ctx, const char* name, size_t len, const cvphp_value* v) noexcept {
    auto* self = static_cast<TStoreCopy*>(ctx);
    try {
      const std::string key(name, len);
      if (self->fOnlyChanges && self->Unchanged(key, *v)) return;
      SetFromValue(*self->fBack, key, *v);
    } catch (...) {
      // Out of memory: the entry stays as it was.
    }
  }

  bool Unchanged(const std::string& key, const cvphp_value& v) {
    if (fGivenByName.empty() && !fGiven.empty()) {
      for (const auto& [name, rec] : fGiven) fGivenByName.emplace(name, &rec);
    }
    const auto was = fGivenByName.find(key);
    return was != fGivenByName.end() && SameValue(*was->second, v);
  }

  TVars* fBack;
  bool fOnlyChanges;
  std::vector<std::pair<std::string, TVarRec>> fGiven;
  std::vector<cvphp_entry> fEntries;
  std::map<std::string, const TVarRec*, TCaseLess> fGivenByName;
};

// Copies what a script changed in the engine-wide store back, under the
// store's lock, outside the engine.
void MergeInto(TVars& global, const TVars& changed) {
  TVarsLock lock(global);
  for (const auto& [name, rec] : changed) global.FindRec(name) = rec;
}

// Gives the thread's engine context back when a pool thread ends.
struct TThreadContext {
  ~TThreadContext() { cvphp_thread_end(); }
};

}  // namespace

TPhpScriptHost::TPhpScriptHost(TCVEngine& engine) : fEngine(engine) {}

TPhpScriptHost::~TPhpScriptHost() = default;

void TPhpScriptHost::RunScript(const std::string& path, IScriptSession& session, bool reset) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return;
  try {
    session.PrepareScriptKeys(reset);
    TVars& vars = session.ScriptVars();
    if (!(vars.Count() > 0 && vars.GetBool("skip_all"))) Run(path, session);
  } catch (const std::exception& e) {
    PhpLog(&session, std::string("!RunScript: ") + e.what());
  } catch (...) {
    PhpLog(&session, "!RunScript: unknown error");
  }
  try {
    session.TakeBackScriptKeys();
  } catch (...) {
  }
}

void TPhpScriptHost::Run(const std::string& path, IScriptSession& session) {
  static thread_local TThreadContext context;
  (void)context;
  session.WriteRunKeys();
  if (fRegenerate) fRegenerate();

  TVars firstRun(false);
  session.TakeFirstRunKeys(firstRun);
  {
    // The configuration is locked only while its values are copied in; a
    // script that runs for seconds must not hold up a writer (and, behind
    // it, every other session).
    TCVConfig& config = *fEngine.Config;
    TReadGuard guard(config.Lock());
    session.ScriptVars().SetStr("local_domain", config.LocalDomain);
  }
  TVars globalChanges(false);
  std::unique_ptr<TStoreCopy> global;
  {
    TVarsLock lock(fEngine.Vars);
    global = std::make_unique<TStoreCopy>(fEngine.Vars, &globalChanges, true);
  }
  TStoreCopy first(firstRun, nullptr);
  TStoreCopy vars(session.ScriptVars(), &session.ScriptVars());
  TStoreCopy stats(session.ScriptStats(), &session.ScriptStats());
  // The engine hands this pointer back to the callbacks (SessionOf).
  IScriptSession* const self = &session;
  const cvphp_run_args args{path.c_str(), self,          session.ScriptMsg(), first.Store(),
                            vars.Store(), stats.Store(), global->Store()};
  int result = CVPHP_RAN;
  {
    // Messages the script makes with cv_object live as long as this run.
    TScriptObjectsRun objects(fEngine.Config->CfgPath + "bugs/", session.TextId());
    result = cvphp_run(&args);
  }
  MergeInto(fEngine.Vars, globalChanges);
  switch (result) {
    case CVPHP_NO_REQUEST:
      PhpLog(&session, "!php_request_startup failed");
      break;
    case CVPHP_NO_ARRAYS:
      PhpLog(&session, "Unable to initialize CV_SESSION array.");
      break;
    default:
      break;
  }
}

std::shared_ptr<TPhpScriptHost> StartScriptEngine(TCVEngine& engine) {
  std::lock_guard<std::mutex> guard(engineLock);
  if (!engineStarted) {
    const TCVConfig& config = *engine.Config;
    const std::string ini = config.BinPath + "php.ini.proxy";
    cvphp_startup_args args{};
    args.ini_dir = ini.c_str();
    args.ini_entries = kFixedIni;
    args.bin_path = config.BinPath.c_str();
    args.api_path = config.ApiPath.c_str();
    args.data_path = config.DataPath.c_str();
    args.version = config.CVVersion.c_str();
    args.callbacks = {OnWrite, OnLog, OnSessionLog, OnMsgSize, OnCanApply, OnLocalAddr, OnParseAddr,
                      OnSendMail, OnEmailInList, OnAddEmails, OnAddIp,
                      // DNS, programs, the script lock, configured lists, SPF
                      OnDnsQuery, OnRun, OnLock, OnUnlock, OnKnownTld, OnGoodDomain, OnLocalIp,
                      OnParseField, OnSpfCheck,
                      // scanners
                      OnScanClamd, OnScanSpamd, OnVigilor, OnCheckDkim, OnSnfActive, OnSnfScanFile,
                      OnSnfScanStr, OnSnfTestIp};
    if (!cvphp_startup(&args)) {
      PhpLog(nullptr, "!embed_startup: the PHP engine did not start");
      return nullptr;
    }
    engineStarted = true;
    // Processes that never call ShutdownScriptEngine themselves still give
    // PHP's resources back when they end.
    static const bool atExit = std::atexit(ShutdownScriptEngine) == 0;
    (void)atExit;
  }
  PhpLog(nullptr, "PHP engine started");
  return std::make_shared<TPhpScriptHost>(engine);
}

void StopScriptEngine(TCVEngine& engine) {
  (void)engine;
  PhpLog(nullptr, "PHP engine stopped");
}

void ShutdownScriptEngine() {
  std::lock_guard<std::mutex> guard(engineLock);
  if (!engineStarted) return;
  cvphp_shutdown();
  engineStarted = false;
}
