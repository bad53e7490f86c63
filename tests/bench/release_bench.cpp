// Releasing a large quarantined message: the rise of the process's resident
// memory while the release runs (an engine in this process, so its memory is
// the service's) and the time it takes, next to swaks sending the same file
// to the same smtp-sink in the same run. Prints figures; never fails on them.
//
// Size: CV_BENCH_RELEASE_MB (50).
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <pugixml.hpp>

#include "service/delivery/release_task.h"
#include "service/engine/engine.h"
#include "service/storage/store_ids.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/mail_tools.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the VmRSS value from /proc/self/status in kB; strtol skips the spaces after the prefix.
// Returns 0 if the line is missing.
long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Returns the port the kernel picked for a probe bound to port 0. The sink is then started on that
// port.
uint16_t FreePort() {
  TTcpSocket probe;
  probe.Bind("127.0.0.1", 0);
  return probe.LocalPort();
}

// Returns the inode number of the path, or 0 if stat fails. main waits for this number to change:
// replacing the file gives a new inode, while rewriting it in place does not.
ino_t FileId(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Writes three headers, then 78-byte lines until the body reaches at least megabytes << 20 bytes.
// For 50 MB that is 52,428,800 bytes, and 672,165 lines cross it.
void WriteMessage(const std::string& path, size_t megabytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "From: a@b.example\r\nTo: c@d.example\r\nSubject: large\r\n\r\n";
  const std::string line = std::string(76, 'x') + "\r\n";
  for (size_t written = 0; written < megabytes << 20; written += line.size()) out << line;
}

void PlantHistory(const std::string& path, const std::string& sid, const std::string& qid,
                  uint16_t port) {
  pugi::xml_document doc;
  pugi::xml_node session = doc.append_child("session");
  pugi::xml_node info = session.append_child("info");
  info.append_attribute("mode").set_value("direct");
  info.append_attribute("h").set_value("127.0.0.1");
  info.append_attribute("p").set_value(port);
  info.append_attribute("cip").set_value("198.51.100.4");
  info.append_attribute("sid").set_value(sid.c_str());
  session.append_child("log");
  pugi::xml_node m = session.append_child("msgs").append_child("m");
  m.append_attribute("qid").set_value(qid.c_str());
  m.append_child("subject").text().set("large");
  pugi::xml_node envelope = m.append_child("envelope");
  envelope.append_child("from").text().set("a@b.example");
  envelope.append_child("to").text().set("c@d.example");
  pugi::xml_node cmd = m.append_child("cmd");
  for (const auto& [text, code] :
       std::initializer_list<std::pair<const char*, int>>{{"", 220},
                                                          {"EHLO bench.example", 250},
                                                          {"MAIL FROM:<a@b.example>", 250},
                                                          {"RCPT TO:<c@d.example>", 250},
                                                          {"DATA", 354}}) {
    pugi::xml_node c = cmd.append_child("c");
    c.text().set(text);
    c.append_attribute("r").set_value(code);
  }
  fs::create_directories(fs::path(path).parent_path());
  doc.save_file(path.c_str());
}

}  // namespace

int main() {
  const char* sizeText = std::getenv("CV_BENCH_RELEASE_MB");
  // Uses 50 MB when the variable is unset; text that does not start with a number gives 0.
  const size_t megabytes = sizeText ? std::strtoul(sizeText, nullptr, 10) : 50;
  TInstallation install;
  TSmtpSink sink(FreePort());
  if (!sink.started) {
    std::printf("smtp-sink did not start\n");
    return 1;
  }
  TCVEngine engine(install.Location());
  engine.LoadCfgs();
  engine.Setup();
  engine.Start();

  // The qid is the sid plus "-001". The path helpers place the history and quarantine files under
  // the directories the engine's configuration names.
  const std::string sid = "26121415000001E0", qid = sid + "-001";
  const std::string history = SessionFilePath(engine.Config->HistoryPath, sid);
  const std::string message = QuarantineFilePath(engine.Config->QuaraPath, qid);
  PlantHistory(history, sid, qid, sink.port);
  WriteMessage(message, megabytes);
  // This inode is the baseline; a change to it marks the end of the release.
  const ino_t before = FileId(history);

  const long rssBefore = RssKb();
  std::atomic<bool> done{false};
  std::atomic<long> rssPeak{rssBefore};
  // Every 2 ms, reads RSS and keeps the highest value. Only this thread writes rssPeak, and main
  // reads it after join.
  std::thread sampler([&] {
    while (!done) {
      const long now = RssKb();
      if (now > rssPeak) rssPeak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto start = Clock::now();
  // An empty string means the release was accepted. Only then does main poll every 2 ms, for up to
  // 5 minutes, for the history file to change; releaseSec includes this wait.
  const std::string refused = StartRelease(engine, sid, qid);
  const bool written =
      refused.empty() && WaitUntil([&] { return FileId(history) != before; },
                                   std::chrono::minutes(5), std::chrono::milliseconds(2));
  const double releaseSec = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  pugi::xml_document doc;
  doc.load_file(history.c_str());
  // The status attribute of the message in the rewritten history. It is empty if the file was not
  // rewritten or cannot be parsed.
  const std::string status =
      doc.child("session").child("msgs").child("m").attribute("status").value();

  const auto swaksStart = Clock::now();
  // swaks sends the same quarantined file to the same sink, timed on its own after the release.
  // --suppress-data keeps the body out of its output.
  const TSwaksRun swaks = RunSwaks(
      sink.port, "--from a@b.example --to c@d.example --data @" + message + " --suppress-data");
  const double swaksSec = std::chrono::duration<double>(Clock::now() - swaksStart).count();

  std::printf("release of a %zu MB quarantined message to smtp-sink\n", megabytes);
  // The rise is the sampled peak minus the reading taken just before the release started.
  std::printf("  release: %.3f s, status %s%s, resident memory %ld KB before, rise %ld KB\n",
              releaseSec, status.c_str(), written ? "" : " (did not finish)", rssBefore,
              rssPeak.load() - rssBefore);
  std::printf("  swaks, same file and server: %.3f s (exit %d)\n", swaksSec, swaks.status);
  engine.Stop();
  return 0;
}
