// The update check against a local HTTP server: the notification for a newer
// version, the warnings, and a silent server that must not hold up a stop.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/process.h"
#include "service/maintenance/update_check.h"
#include "tests/maintenance/maintenance_fixture.h"

namespace {

// Runs update_server.py as a child process with a mode and a file for request bodies, and takes
// its port from the child's first output line; port 0 means it did not start.
class TUpdateServer {
 public:
  TUpdateServer(const std::string& mode, const std::string& bodies) {
    int in[2], out[2];
    // If a pipe cannot be made the object stays at port 0, which the tests' ASSERT_GT(Port(), 0)
    // rejects.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    TSpawnOptions options;
    options.stdinFd = in[0];
    options.stdoutFd = out[1];
    options.dieWithParent = true;
    TProcessInfo info;
    const std::vector<std::string> argv = {"/usr/bin/python3", CORVANE_TEST_DIR "/update_server.py",
                                           mode, bodies};
    const bool ok = SpawnProcess(argv, options, info);
    ::close(in[0]);
    ::close(out[1]);
    // The write end of the child's stdin stays open until the destructor closes it.
    fInput = in[1];
    if (!ok) {
      ::close(out[0]);
      return;
    }
    fPid = info.pid;
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    fPort = line.empty() ? 0 : std::stoi(line);
  }
  ~TUpdateServer() {
    ::close(fInput);
    // Closes the child's stdin first; if WaitChild with 2000 returns -1 the child is killed and
    // then reaped.
    if (fPid > 0 && WaitChild(fPid, 2000) == -1) {
      ::kill(fPid, SIGKILL);
      WaitChild(fPid, -1);
    }
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(fPort) + "/check/"; }
  int Port() const { return fPort; }

 private:
  pid_t fPid = -1;
  int fInput = -1;
  int fPort = 0;
};

}  // namespace

// Parts compare as numbers, so 1.10 beats 1.9 and "2.0" equals "2"; an empty candidate is never
// newer.
TEST(UpdateCheck, VersionsCompareNumberByNumber) {
  struct TCase {
    const char* candidate;
    const char* own;
    bool newer;
  } cases[] = {{"1.10", "1.9", true},      {"1.9", "1.10", false},    {"2.0", "2", false},
               {"2.0.1", "2", true},       {"1.2.3", "1.2.3", false}, {"", "1.0", false},
               {"v3 build 7", "3.6", true}};
  for (const TCase& c : cases) {
    EXPECT_EQ(TUpdateCheck::IsNewer(c.candidate, c.own), c.newer) << c.candidate << " vs " << c.own;
  }
}

// The pass's update step against each kind of server.
TEST(UpdateCheck, ServerReplies) {
  struct TCase {
    const char* mode;
    const char* line;  // expected in the log
    bool notified;
  } cases[] = {
      {"newer", "+ New version is available: 99.0.1, released at 2026-11-30", true},
      {"old", nullptr, false},
      {"missing", "!Warning: Invalid reply from QEL server: HTTP/1.0 404 Not Found", false},
  };
  // Each case gets its own fixture and server, so lines, notes and bodies start empty.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.mode);
    TPassFixture f;
    TUpdateServer server(c.mode, f.dir / "bodies");
    ASSERT_GT(server.Port(), 0);
    f.settings.updateUrl = server.Url();
    f.RunPass();
    if (c.line) {
      EXPECT_TRUE(f.Has(c.line));
    }
    // Fails only when a "+ " line shows up in a case that expects no notification.
    EXPECT_FALSE(f.HasPrefix("+ ") && !c.notified);
    ASSERT_EQ(f.notes.size(), c.notified ? 1u : 0u);
    if (c.notified) {
      EXPECT_EQ(f.notes[0].first, "new_version");
      EXPECT_EQ(f.notes[0].second, "New version is available: 99.0.1, released at 2026-11-30");
    }
    const std::string bodies = ReadText(f.dir / "bodies");
    // Each request body is recorded after its path; the form field data is URL-encoded, %3C being
    // "<".
    EXPECT_EQ(bodies.rfind("/check/ data=%3Cstats", 0), 0u) << bodies;
  }
}

TEST(UpdateCheck, NoServerWarnsAndEmptyUrlIsOff) {
  TPassFixture f;
  // With updateUrl empty the pass makes no check and so logs no warning.
  f.RunPass();  // no address: no check
  EXPECT_FALSE(f.HasPrefix("!Warning: "));
  // Loopback port 1, where the connection is expected to fail.
  f.settings.updateUrl = "http://127.0.0.1:1/";
  f.RunPass();
  EXPECT_TRUE(f.Has("!Warning: Failed connecting to the QEL server"));
}

// A server that accepts and never answers does not hold the stop up.
TEST(UpdateCheck, SilentServerDoesNotDelayStop) {
  TPassFixture f;
  TUpdateServer server("silent", f.dir / "bodies");
  ASSERT_GT(server.Port(), 0);
  f.settings.updateUrl = server.Url();
  TMaintainThr thr(f.Env(), 50);
  thr.Start();
  // Waits until the silent server has recorded the request, so the stop starts while the check is
  // still waiting for a reply.
  ASSERT_TRUE(WaitUntil([&] { return !ReadText(f.dir / "bodies").empty(); }));
  const auto begin = std::chrono::steady_clock::now();
  thr.StopAndWait();
  const auto took = std::chrono::steady_clock::now() - begin;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // The stop must end within a second despite the missing reply; sanitizer builds skip the timing.
  EXPECT_LT(took, std::chrono::seconds(1));
#endif
  EXPECT_TRUE(f.Has("Maintenance completed"));
  // The cut-off check logs no warning, and exactly one pass ran.
  EXPECT_FALSE(f.HasPrefix("!Warning: "));
  EXPECT_EQ(thr.Passes(), 1);
}
