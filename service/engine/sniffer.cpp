/*
 * Runs the Message Sniffer engine in one of two modes, chosen at start: in-process, through the
 * entry points of its library loaded with dlopen, or as a separate SNFServer process queried over
 * XCI on a local TCP port. A single shared instance keeps the mode, the settings and either the
 * library or the server's pid, and every scan checks that it was started. Start and Stop are
 * idempotent through the started flag, and each reports through the log callback it is given.
 */
#include "service/engine/sniffer.h"

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <pugixml.hpp>

#include "common/process.h"
#include "service/engine/snf_api.h"
#include "service/net/socket.h"
#include "service/script/scanners.h"

namespace {

// How long SIGTERM is given to stop a spawned server before SIGKILL.
constexpr int kServerStopMs = 5000;
// Upper bound on the length of the one reply line read from the server.
constexpr size_t kMaxXciReply = 65536;

struct TStartText {
  int code;
  const char* text;
};

// Texts for the codes returned by the library's start-up and for the negative scan errors, looked
// up by SnifferStartError.
constexpr TStartText kStartTexts[] = {
    {65, "ERROR_CMD_LINE (Command line error. Sniffer was called improperly.)"},
    {66, "ERROR_LOG_FILE (Cannot open log file)"},
    {67, "ERROR_RULE_FILE (Cannot open rules file)"},
    {68, "ERROR_RULE_DATA (Cannot create pattern matrix)"},
    {69, "ERROR_MSG_FILE (Cannot open message file, or an error occurred while reading the file)"},
    {70, "ERROR_ALLOCATION (Allocation error during processing)"},
    {71,
     "ERROR_BAD_MATRIX (Pattern trace went out of range. Possible pattern matrix compilation "
     "error)"},
    {72, "ERROR_MAX_EVALS (The maximum number of evaluation paths was exceeded)"},
    {73,
     "ERROR_RULE_AUTH (The rulebase file was located and read but did not authenticate "
     "properly)"},
    {99, "ERROR_UNKNOWN (An unhandled exception occurred)"},
    {-1, "ERROR_NO_HANDLE"},
    {-2, "ERROR_SCAN_FAILED"},
    {-3, "ERROR_EXCEPTION"},
};

// Escapes values placed inside the single-quoted XML attributes of XCI requests; the apostrophe
// must be escaped because it would otherwise end the attribute.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// An unknown code gives an empty text, so the start-failure message then ends after its colon.
std::string SnifferStartError(int code) {
  for (const TStartText& t : kStartTexts) {
    if (t.code == code) return t.text;
  }
  return {};
}

// Scans the numeric entries of /proc for a process whose name contains "SNFServer"; false when
// /proc cannot be opened.
bool SnfServerRunning() {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.find("SNFServer") != std::string::npos) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// Owns the dlopen handle, which is closed when the object is destroyed, including after a failed
// Load or start-up.
struct TSniffer::TLibrary {
  void* handle = nullptr;
  snf_startup_fn startup = nullptr;
  snf_shutdown_fn shutdown = nullptr;
  snf_scan_file_fn scanFile = nullptr;
  snf_scan_buffer_fn scanBuffer = nullptr;
  snf_get_result_fn getResult = nullptr;
  snf_close_scan_fn closeScan = nullptr;
  snf_test_ip_fn testIp = nullptr;

  ~TLibrary() {
    if (handle) ::dlclose(handle);
  }

  template <class Fn>
  bool Bind(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(::dlsym(handle, name));
    return fn != nullptr;
  }

  bool Load(const std::string& file) {
    // RTLD_NOW resolves every symbol at load time, so a broken library fails here rather than
    // during a scan; all seven entry points must bind or Load fails.
    handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    return Bind(startup, "startupSNF") && Bind(shutdown, "shutdownSNF") &&
           Bind(scanFile, "scanFile") && Bind(scanBuffer, "scanBuffer") &&
           Bind(getResult, "getScanResult") && Bind(closeScan, "closeScan") &&
           Bind(testIp, "testIP");
  }

  // The result of a scan handle, which is closed; a negative handle is the
  // error itself.
  int Result(int scan) const {
    if (scan < 0) return scan;
    const int code = getResult(scan);
    closeScan(scan);
    return code;
  }
};

// A function-local static: one engine per process, constructed on first use.
TSniffer& TSniffer::Shared() {
  static TSniffer sniffer;
  return sniffer;
}

TSniffer::TSniffer() = default;
TSniffer::~TSniffer() = default;

// The started flag is set only on success, so a failed start can be tried again by the next Start
// call.
void TSniffer::Start(const TSnifferSettings& settings, const TSnifferLog& log) {
  if (fStarted) return;
  fSettings = settings;
  fInternal = settings.internal;
  const bool started = fInternal ? StartLibrary(log) : StartServer(log);
  if (!started) return;
  fStarted = true;
  log("SNF engine started", false);
}

bool TSniffer::StartLibrary(const TSnifferLog& log) {
  auto lib = std::make_unique<TLibrary>();
  if (!lib->Load(fSettings.path + "libsnf.so")) {
    const char* why = ::dlerror();
    log(std::string("Failed to start SNF engine: can't load ") + fSettings.path + "libsnf.so" +
            (why ? std::string(" (") + why + ")" : std::string()),
        true);
    return false;
  }
  // A nonzero code is a start-up error; the library is shut down and, once the local pointer goes,
  // unloaded.
  const int code = lib->startup((fSettings.path + "snf_engine.xml").c_str());
  if (code != 0) {
    log("Failed to start SNF engine: " + SnifferStartError(code), true);
    lib->shutdown();
    return false;
  }
  fLib = std::move(lib);
  return true;
}

// A pid of -1 marks a server that was not spawned here: one found already running counts as
// started, but Stop then leaves it running.
bool TSniffer::StartServer(const TSnifferLog& log) {
  fServerPid = -1;
  if (SnfServerRunning()) {
    log("Running SNF server found", false);
    return true;
  }
  TSpawnOptions options;
  options.workDir = fSettings.path;
  options.ownProcessGroup = true;
  TProcessInfo info;
  if (!SpawnProcess({fSettings.path + "SNFServer", "snf_engine.xml"}, options, info)) {
    log("Failed to start SNF server", true);
    return false;
  }
  fServerPid = info.pid;
  return true;
}

// The flag is cleared first, so a second Stop returns at once.
void TSniffer::Stop(const TSnifferLog& log) {
  if (!fStarted) return;
  fStarted = false;
  if (fInternal) {
    if (fLib) fLib->shutdown();
    fLib.reset();
  } else if (fServerPid <= 0) {
    return;  // a server found running is left alone
  } else {
    StopServer();
  }
  log("SNF engine stopped", false);
}

// SIGTERM first; when the bounded wait returns a negative result, SIGKILL and a second wait with
// -1 as the limit, then the pid is forgotten.
void TSniffer::StopServer() {
  ::kill(fServerPid, SIGTERM);
  if (WaitChild(fServerPid, kServerStopMs) < 0) {
    ::kill(fServerPid, SIGKILL);
    WaitChild(fServerPid, -1);
  }
  fServerPid = -1;
}

void TSniffer::RequireStarted() const {
  if (!fStarted) throw TScannerError("SNF engine is not started");
}

// No value means the server's reply had no result element.
std::optional<int> TSniffer::ScanFile(const std::string& path, int ageMs,
                                      const std::atomic<bool>* stopping) {
  RequireStarted();
  if (fInternal) return fLib->Result(fLib->scanFile(path.c_str(), ageMs));
  return XciRequest(
      "<snf><xci><scanner><scan file='" + XmlEscape(path) + "'/></scanner></xci></snf>", "scanner",
      stopping);
}

// Only the library can scan a buffer; in server mode this throws the same error as an unstarted
// engine.
int TSniffer::ScanBuffer(const std::string& text, const std::string& name, int ageMs) {
  RequireStarted();
  if (!fInternal) throw TScannerError("SNF engine is not started");
  return fLib->Result(fLib->scanBuffer(reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()), name.c_str(), ageMs));
}

// The library takes the address as an integer in host byte order, the server its text form.
std::optional<int> TSniffer::TestIp(uint32_t ipHostOrder, const std::string& ipText,
                                    const std::atomic<bool>* stopping) {
  RequireStarted();
  if (fInternal) return fLib->testIp(ipHostOrder);
  return XciRequest("<snf><xci><gbudb><test ip='" + XmlEscape(ipText) + "'/></gbudb></xci></snf>",
                    "gbudb", stopping);
}

// The port must be 1 to 65535, and connecting may take at most the smaller of the scan time-out
// and kScannerConnectMs.
std::optional<int> TSniffer::XciRequest(const std::string& request, const char* section,
                                        const std::atomic<bool>* stopping) {
  TTcpSocket sock;
  const int timeout = fSettings.timeoutMs;
  if (fSettings.xciPort <= 0 || fSettings.xciPort > 65535 ||
      !sock.Connect("127.0.0.1", static_cast<uint16_t>(fSettings.xciPort),
                    std::min(timeout, kScannerConnectMs))) {
    throw TScannerError("Can't connect to SNF server at 127.0.0.1:" +
                        std::to_string(fSettings.xciPort));
  }
  sock.SetTimeout(timeout);
  if (!sock.SendString(request)) throw TScannerError("Failed to send the request to SNF server");
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  // Reads in slices of at most 200 ms until the deadline, so the stop flag is checked at least
  // that often; with a 1000 ms time-out that is up to five slices. A slice that times out loops
  // again, and any other socket error throws.
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0 || (stopping && stopping->load())) {
      throw TScannerError("No reply from SNF server");
    }
    line = sock.RecvLine(static_cast<int>(std::min<long long>(left, 200)), kMaxXciReply);
    if (sock.LastError() == 0) break;
    if (sock.LastError() != TTcpSocket::kErrTimeout)
      throw TScannerError("No reply from SNF server");
  }
  pugi::xml_document doc;
  doc.load_buffer(line.data(), line.size());  // a reply that does not parse has no code
  // Accepts replies with or without the outer snf element; a result without a code attribute reads
  // as 0.
  const pugi::xml_node root = doc.child("snf") ? doc.child("snf") : doc.root();
  const pugi::xml_node result = root.child("xci").child(section).child("result");
  if (!result) return std::nullopt;
  return result.attribute("code").as_int(0);
}
