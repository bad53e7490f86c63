// Real mail programs from Debian for end-to-end tests: Postfix's smtp-sink as
// an upstream server and swaks as a client. Both on 127.0.0.1, on free ports.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.h"
#include "service/net/socket.h"
#include "tests/support/test_support.h"

// smtp-sink listening on `port`, with extra options (for example "-d"
// dump templates or "-f" refusals); stopped when destroyed.
class TSmtpSink {
 public:
  explicit TSmtpSink(uint16_t listenPort, const std::vector<std::string>& options = {})
      : port(listenPort) {
    std::vector<std::string> argv{"/usr/sbin/smtp-sink"};
    if (::geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("127.0.0.1:" + std::to_string(listenPort));
    argv.push_back("64");
    TSpawnOptions spawn;
    spawn.ownProcessGroup = true;
    SpawnProcess(argv, spawn, fInfo);
    started = fInfo.pid > 0 && WaitUntil([listenPort] {
                TTcpSocket probe;
                return probe.Connect("127.0.0.1", listenPort, 200);
              });
  }
  ~TSmtpSink() {
    if (fInfo.pid > 0) {
      ::kill(fInfo.pid, SIGTERM);
      if (WaitChild(fInfo.pid, 3000) < 0) {
        ::kill(fInfo.pid, SIGKILL);
        WaitChild(fInfo.pid, -1);
      }
    }
  }
  TSmtpSink(const TSmtpSink&) = delete;
  TSmtpSink& operator=(const TSmtpSink&) = delete;

  uint16_t port;
  bool started = false;

 private:
  TProcessInfo fInfo;
};

struct TSwaksRun {
  int status = -1;
  std::string output;
  // The lines swaks received from the server ("<-  ..." and "<** ..."),
  // without the marker.
  std::vector<std::string> ServerLines() const {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < output.size()) {
      size_t end = output.find('\n', at);
      if (end == std::string::npos) end = output.size();
      const std::string line = output.substr(at, end - at);
      if (line.rfind("<-  ", 0) == 0 || line.rfind("<** ", 0) == 0) lines.push_back(line.substr(4));
      at = end + 1;
    }
    return lines;
  }
};

// A dump folder smtp-sink (running as nobody) may write to.
class TDumpDir : public TTempDir {
 public:
  TDumpDir() { std::filesystem::permissions(Path(), std::filesystem::perms::all); }
  // The one dump written since the last call, removed after reading.
  std::string Take() {
    std::string text;
    WaitUntil([&] {
      for (const auto& entry : std::filesystem::directory_iterator(Path())) {
        text = ReadText(entry.path().string());
        if (text.empty()) return false;  // still being written
        std::filesystem::remove(entry.path());
        return true;
      }
      return false;
    });
    return text;
  }
};

// The message in a smtp-sink dump: LF line ends, after the sink's own
// fields (X-... and its Received field), before the empty line the sink
// adds at the end.
inline std::string SinkMessage(const std::string& aDump) {
  size_t at = aDump.find("\nReceived: ");
  if (at == std::string::npos) return aDump;
  at = aDump.find('\n', at + 1) + 1;
  while (at < aDump.size() && (aDump[at] == '\t' || aDump[at] == ' ')) {
    at = aDump.find('\n', at) + 1;
  }
  std::string message = aDump.substr(at);
  if (message.ends_with("\n\n")) message.pop_back();
  return message;
}

// Runs swaks against 127.0.0.1:port with `args` (already quoted for the shell).
inline TSwaksRun RunSwaks(uint16_t port, const std::string& args) {
  const std::string command =
      "swaks --server 127.0.0.1:" + std::to_string(port) + " --timeout 20 " + args + " 2>&1";
  TSwaksRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    run.output.append(buffer.data(), n);
  run.status = ::pclose(pipe);
  return run;
}
