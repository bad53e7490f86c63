// Connection set-up figures of one listener (reverse DNS off):
//  - connections accepted, handed to the pool and given a session, per second;
//  - memory per idle open session: resident-set growth over 500 open sessions.
// Prints the figures; bounded in count and time, stops by itself.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "service/engine/engine.h"
#include "service/net/socket.h"
#include "tests/engine/engine_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Finds the VmRSS line in /proc/self/status and parses the number after the 6-character prefix;
// stol skips the leading spaces. The value is in KiB, and 0 is returned if no such line exists.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main() {
  // Raises the open-file limit to 4096 so the 500 held client sockets and their server ends fit in
  // this one process. The call's result is not checked.
  rlimit files{4096, 4096};
  ::setrlimit(RLIMIT_NOFILE, &files);
  TInstallation install;
  // Binds to port 0 to learn a free port, then closes the probe so the listener can take that
  // port.
  TTcpSocket probe;
  probe.Bind("127.0.0.1", 0);
  const uint16_t port = probe.LocalPort();
  probe.Close();
  std::string text = ReadText(install.home + "cv_config.xml");
  // Replaces the whole listeners element with a single relay listener on that port. The +12 is the
  // length of "</listeners>", so the closing tag is included; both tags must be present.
  const size_t from = text.find("<listeners>");
  const size_t to = text.find("</listeners>") + 12;
  text.replace(from, to - from,
               "<listeners><listener active=\"1\" ip=\"127.0.0.1\" port=\"" + std::to_string(port) +
                   "\" secure=\"0\" mode=\"relay\" open=\"0\"><servers/></listener></listeners>");
  // 21 is the length of <get_ptr active="1"/>. Swapping it for active="0" turns reverse DNS off.
  text.replace(text.find("<get_ptr active=\"1\"/>"), 21, "<get_ptr active=\"0\"/>");
  WriteText(install.home + "cv_config.xml", text);

  TCVEngine engine(install.Location());
  engine.LoadCfgs();
  engine.Setup();
  engine.Start();
  if (!WaitUntil([&] { return engine.Proxy->IsStarted(); }, std::chrono::seconds(10))) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // 1. Accept rate: connect and close at once; each becomes a session.
  constexpr int kConnections = 3000;
  const auto start = Clock::now();
  std::vector<double> connectMs;
  // Each client is destroyed at the end of its iteration, so the connection closes at once. Only
  // the connect itself is timed.
  for (int i = 0; i < kConnections; ++i) {
    const auto before = Clock::now();
    TTcpSocket client;
    if (!client.Connect("127.0.0.1", port, 2000)) return 1;
    connectMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
  }
  std::sort(connectMs.begin(), connectMs.end());
  // With 3000 samples, the median is index 1500 and p99 is index 2970.
  std::printf("client connect: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              connectMs[connectMs.size() / 2], connectMs[connectMs.size() * 99 / 100],
              connectMs.back());
  const double connecting = std::chrono::duration<double>(Clock::now() - start).count();
  // The accept rate's time runs until the engine has counted all 3000 sessions, or until 60 s have
  // passed.
  WaitUntil([&] { return engine.SessionsTotal.load() >= kConnections; }, std::chrono::seconds(60));
  std::printf("clients connected in %.2f s\n", connecting);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("accept rate: %d sessions in %.2f s = %.0f sessions/s\n", engine.SessionsTotal.load(),
              seconds, engine.SessionsTotal.load() / seconds);
  // Waiting for every session to end first makes the RSS reading below a baseline without them.
  WaitUntil([] { return ActiveSessions.load() == 0; }, std::chrono::seconds(30));

  // 2. Memory of idle open sessions.
  constexpr int kOpen = 500;
  const long before = ResidentKiB();
  // These sockets stay open in the vector. Connect results are not checked; the stage waits until
  // 500 sessions are active, then 500 ms more.
  std::vector<TTcpSocket> clients(kOpen);
  for (auto& client : clients) client.Connect("127.0.0.1", port, 2000);
  WaitUntil([] { return ActiveSessions.load() >= kOpen; }, std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The per-session figure is (after − before) / 500. It also includes the client sockets, which
  // live in the same process.
  const long after = ResidentKiB();
  std::printf(
      "idle sessions: %d open, RSS %ld KiB -> %ld KiB, %.1f KiB per session "
      "(each holds a pool thread)\n",
      ActiveSessions.load(), before, after, static_cast<double>(after - before) / kOpen);
  clients.clear();
  engine.Stop();
  return 0;
}
