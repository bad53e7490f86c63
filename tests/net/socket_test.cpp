/*
 * Tests a TCP socket wrapper and its TLS layer over loopback connections: connect and accept, line
 * and packet reads with their read-ahead buffer, waiting on two sockets, error codes, interrupting
 * a call blocked on another thread, and handshakes against the openssl command-line tool. Many
 * tests build a connected pair with TLoopback, and TLS tests handshake it through
 * HandshakeLoopback with a server context built from the once-per-process TestCert. TChild spawns
 * openssl s_client or s_server on pipes, so our code is also checked against an independent TLS
 * peer. Timing checks use a steady clock with slack below the time-out and a wide upper bound.
 */
#include "service/net/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "service/net/tls.h"
#include "tests/support/test_support.h"

// Passed to posix_spawnp so that spawned programs get this process's environment, including the
// PATH used to find openssl.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Whole milliseconds since `since`, truncated; tests compare it with a time-out from both sides so
// that a wait that ends too early or never ends both fail.
long ElapsedMs(TClock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - since).count());
}

// The service blocks SIGPIPE in every thread; the tests run the same way, and
// the SIGPIPE test then looks for a pending signal instead of a dead process.
class TBlockSigpipe : public ::testing::Environment {
 public:
  // pthread_sigmask changes only the calling thread, but threads started later inherit the mask,
  // so helper threads created inside tests also have SIGPIPE blocked.
  void SetUp() override {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
};
// gtest takes ownership of the environment.
const auto* const kBlockSigpipe = ::testing::AddGlobalTestEnvironment(new TBlockSigpipe);

// Takes a pending SIGPIPE of this thread; true when there was one.
bool TakePendingSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec none{0, 0};
  // A zero timeout makes sigtimedwait only poll: it consumes a pending SIGPIPE and returns it, or
  // fails at once when none is pending.
  return sigtimedwait(&set, nullptr, &none) == SIGPIPE;
}

// Bytes the kernel holds for `fd` that nobody has read yet.
int KernelQueued(int fd) {
  // Starts at -1 so that a failed ioctl, for example on a socket without a descriptor, reads as
  // less than any byte count.
  int queued = -1;
  ioctl(fd, FIONREAD, &queued);
  return queued;
}

// Polls once a millisecond for up to two seconds until at least `bytes` wait unread on `fd`, and
// returns false on time-out; tests use it so that the next read can see a whole burst at once,
// which makes read-ahead observable.
bool WaitKernelQueued(int fd, int bytes) {
  const auto deadline = TClock::now() + 2s;
  while (KernelQueued(fd) < bytes) {
    if (TClock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A listener on 127.0.0.1 and one connection through it: `client` connected,
// `server` the accepted end.
struct TLoopback {
  TTcpSocket listener;
  TTcpSocket client;
  TTcpSocket server;

  // Port 0 lets the kernel pick a free port, read back with LocalPort. Failures are EXPECTs
  // because a constructor cannot leave the test early, so callers check Ok() before use. Accept
  // returns a bare descriptor, which TTcpSocket(int) adopts.
  TLoopback() {
    EXPECT_TRUE(listener.Bind("127.0.0.1", 0)) << listener.LastErrorDesc();
    EXPECT_TRUE(listener.Listen()) << listener.LastErrorDesc();
    EXPECT_TRUE(client.Connect("127.0.0.1", listener.LocalPort(), 2000)) << client.LastErrorDesc();
    server = TTcpSocket(listener.Accept(2000));
    EXPECT_GE(server.Handle(), 0) << listener.LastErrorDesc();
  }
  // Only the two connection ends are checked; a listener failure already shows up as a client or
  // server without a descriptor.
  bool Ok() const { return client.Handle() >= 0 && server.Handle() >= 0; }
};

// A throwaway key and self-signed certificate for "localhost", made once per
// test process with the openssl tool, plus a second key that matches nothing.
struct TTestCert {
  // Declared before the paths, so the directory exists when the path members below are initialised
  // from it.
  TTempDir dir;
  std::string key = dir / "key.pem";
  std::string cert = dir / "cert.pem";
  std::string otherKey = dir / "other.pem";
  bool ok = false;

  // req writes a self-signed P-256 certificate for CN localhost, valid one day, with an
  // unencrypted key (-nodes); genpkey writes an unrelated P-256 key. Output goes to /dev/null, and
  // `ok` holds only when both commands exit with status 0.
  TTestCert() {
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -subj /CN=localhost -days 1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    const std::string other =
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " + otherKey +
        " >/dev/null 2>&1";
    ok = std::system(make.c_str()) == 0 && std::system(other.c_str()) == 0;
  }
};

// A function-local static is built on first use, and its initialisation is thread-safe, so the
// openssl commands run at most once per process and only if a test asks for the certificate.
const TTestCert& TestCert() {
  static const TTestCert cert;
  return cert;
}

// Returns null, after a failed expectation that carries the error text, when the context cannot be
// made, for instance because TestCert's openssl step failed; callers ASSERT on the result.
std::shared_ptr<TTlsContext> ServerContext() {
  std::string error;
  auto ctx = TTlsContext::Server(TestCert().key, TestCert().cert, error);
  EXPECT_TRUE(ctx) << error;
  return ctx;
}

// Handshakes both ends of `net`, the server side on a helper thread.
bool HandshakeLoopback(TLoopback& net, TTlsContext& serverCtx, TTlsContext& clientCtx) {
  // Each side waits for the other's handshake messages, so the two must run at the same time; run
  // one after the other on one thread, the first would stall until its time-out. `serverOk` is
  // read only after join, which orders the thread's write before it.
  bool serverOk = false;
  std::thread server([&] { serverOk = net.server.StartTlsServer(serverCtx, 5000); });
  const bool clientOk = net.client.StartTlsClient(clientCtx, "localhost", 5000);
  server.join();
  EXPECT_TRUE(clientOk) << net.client.LastErrorDesc();
  EXPECT_TRUE(serverOk) << net.server.LastErrorDesc();
  return clientOk && serverOk;
}

// Another program with its standard input and output (stderr merged) on
// pipes. It starts with no signal blocked, and is killed if still running
// when the object goes.
class TChild {
 public:
  explicit TChild(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    // If either pipe cannot be made, fPid stays -1 and Started() reports false.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    // The parent keeps the write end of the child's input and the read end of its output.
    fIn.Reset(in[1]);
    fOut.Reset(out[0]);
    // The child's ends are wrapped in locals that go out of scope when the constructor returns, so
    // the parent does not keep them after the spawn.
    TUniqueFd childIn(in[0]);
    TUniqueFd childOut(out[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // All four ends were made with O_CLOEXEC; dup2 gives the child copies on 0, 1 and 2 without
    // that flag, and only those copies survive exec. Output and errors share one pipe, so
    // ReadUntil sees both.
    posix_spawn_file_actions_adddup2(&actions, childIn.Get(), 0);
    posix_spawn_file_actions_adddup2(&actions, childOut.Get(), 1);
    posix_spawn_file_actions_adddup2(&actions, childOut.Get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // An explicit empty mask for the child, since it would otherwise inherit this process's
    // blocked SIGPIPE.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // posix_spawnp searches PATH for argv[0]; a non-zero result means nothing started, and fPid is
    // set back to -1.
    if (posix_spawnp(&fPid, argv[0], &actions, &attr, argv.data(), environ) != 0) fPid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  // WNOHANG reaps a child that has already exited; waitpid returns 0 only while it is still
  // running, and then it is killed and waited for, so no openssl process outlives the test.
  ~TChild() {
    if (fPid > 0 && waitpid(fPid, nullptr, WNOHANG) == 0) {
      kill(fPid, SIGKILL);
      waitpid(fPid, nullptr, 0);
    }
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  bool Started() const { return fPid > 0; }
  bool Write(const std::string& text) {
    // A short write counts as failure; there is no retry.
    return ::write(fIn.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Everything the program printed so far, once `done` holds for it, the
  // program ends, or the time is up.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done, int timeoutMs) {
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    // `done` is tested before every read, so output collected by an earlier call can satisfy it
    // without waiting. Each poll lasts at most 50 ms so the deadline is checked again; a read of
    // 0, when all writers of the pipe have closed it, or a read error ends the loop early. fOutput
    // keeps growing across calls, so the returned text includes earlier output.
    while (!done(fOutput) && TClock::now() < deadline) {
      pollfd entry{fOut.Get(), POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fOut.Get(), buf, sizeof(buf));
      if (got <= 0) break;
      fOutput.append(buf, static_cast<size_t>(got));
    }
    return fOutput;
  }
  std::string ReadUntil(const std::string& needle, int timeoutMs) {
    // `needle` is captured by reference; the lambda is used only during this call.
    return ReadUntil([&](const std::string& out) { return out.find(needle) != std::string::npos; },
                     timeoutMs);
  }

 private:
  // -1 when nothing was started; Started() and the destructor act only on a positive pid.
  pid_t fPid = -1;
  TUniqueFd fIn;
  TUniqueFd fOut;
  std::string fOutput;
};

// --- plain TCP ---

TEST(SocketTest, ConnectsAcceptsAndTalksBothWays) {
  TLoopback net;
  ASSERT_TRUE(net.Ok());
  EXPECT_EQ(net.server.PeerIP(), "127.0.0.1");
  EXPECT_EQ(net.server.PeerIPLong(), 0x7f000001u);
  EXPECT_EQ(net.server.PeerPort(), net.client.LocalPort());
  EXPECT_EQ(net.client.PeerPort(), net.listener.LocalPort());
  EXPECT_EQ(net.client.LocalIP(), "127.0.0.1");
  EXPECT_FALSE(net.server.IsTls());

  // SendString writes the text as given, and RecvLine returns the line without its CR LF.
  ASSERT_TRUE(net.client.SendString("EHLO test\r\n"));
  EXPECT_EQ(net.server.RecvLine(2000), "EHLO test");
  ASSERT_TRUE(net.server.SendString("250 ok\r\n"));
  EXPECT_EQ(net.client.RecvLine(2000), "250 ok");
  EXPECT_EQ(net.client.LastError(), 0);

  // The accepted descriptor must not leak into programs the service starts.
  EXPECT_NE(fcntl(net.server.Handle(), F_GETFD) & FD_CLOEXEC, 0);
  // Addresses stay readable for the session's closing log line.
  net.server.Close();
  EXPECT_EQ(net.server.Handle(), -1);
  EXPECT_EQ(net.server.PeerIP(), "127.0.0.1");
}

// AcceptSocket takes the peer from accept4 and asks accept4 for a
// non-blocking descriptor; the socket must come out as TTcpSocket(int) makes
// one from Accept().
TEST(SocketTest, AcceptSocketSetsTheConnectionUpAsAdoptingDoes) {
  TTcpSocket listener;
  ASSERT_TRUE(listener.Bind("127.0.0.1", 0));
  ASSERT_TRUE(listener.Listen());
  TTcpSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", listener.LocalPort(), 2000)) << client.LastErrorDesc();
  // Unlike Accept, which returns a descriptor, AcceptSocket returns the socket object itself.
  TTcpSocket server = listener.AcceptSocket(2000);
  ASSERT_GE(server.Handle(), 0) << listener.LastErrorDesc();

  EXPECT_EQ(server.PeerIP(), "127.0.0.1");
  EXPECT_EQ(server.PeerPort(), client.LocalPort());
  EXPECT_EQ(server.LocalIP(), "127.0.0.1");
  EXPECT_EQ(server.LocalPort(), listener.LocalPort());
  EXPECT_NE(fcntl(server.Handle(), F_GETFD) & FD_CLOEXEC, 0);
  // The descriptor is non-blocking, yet the blocking calls with time-outs below still work on it.
  EXPECT_NE(fcntl(server.Handle(), F_GETFL) & O_NONBLOCK, 0);
  int noDelay = 0;
  socklen_t len = sizeof(noDelay);
  ASSERT_EQ(getsockopt(server.Handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
  EXPECT_NE(noDelay, 0) << "replies go out line by line without waiting for ACKs";

  ASSERT_TRUE(client.SendString("EHLO test\r\n"));
  EXPECT_EQ(server.RecvLine(2000), "EHLO test");
  ASSERT_TRUE(server.SendString("250 ok\r\n"));
  EXPECT_EQ(client.RecvLine(2000), "250 ok");

  // A time-out is no failure, as with Accept().
  TTcpSocket none = listener.AcceptSocket(50);
  // With nothing pending, the result has no descriptor while LastError stays 0.
  EXPECT_LT(none.Handle(), 0);
  EXPECT_EQ(listener.LastError(), 0) << listener.LastErrorDesc();
}

TEST(SocketTest, AcceptTimesOutWithoutAnError) {
  TTcpSocket listener;
  ASSERT_TRUE(listener.Bind("127.0.0.1", 0));
  ASSERT_TRUE(listener.Listen());
  const auto start = TClock::now();
  EXPECT_EQ(listener.Accept(150), -1);
  EXPECT_EQ(listener.LastError(), 0) << listener.LastErrorDesc();
  // The lower bound is 10 ms under the time-out to allow for timer granularity; the upper bound
  // catches a wait that ignores its time-out.
  EXPECT_GE(ElapsedMs(start), 140);
  EXPECT_LT(ElapsedMs(start), 2000);
}

TEST(SocketTest, BindRejectsBadAddressAndPortInUse) {
  TTcpSocket socket;
  // The last octet, 300, is above 255, so the text is rejected as an address and the error is
  // EINVAL.
  EXPECT_FALSE(socket.Bind("127.0.0.300", 0));
  EXPECT_EQ(socket.LastError(), EINVAL);

  TTcpSocket first;
  ASSERT_TRUE(first.Bind("127.0.0.1", 0));
  ASSERT_TRUE(first.Listen());
  TTcpSocket second;
  // Binding the port that `first` is listening on fails with EADDRINUSE and leaves `second`
  // without a descriptor.
  EXPECT_FALSE(second.Bind("127.0.0.1", first.LocalPort()));
  EXPECT_EQ(second.LastError(), EADDRINUSE);
  EXPECT_EQ(second.Handle(), -1);
  // A failed Bind leaves the socket free for another try.
  EXPECT_TRUE(second.Bind("127.0.0.1", 0)) << second.LastErrorDesc();
}

// One case: what the peer sends (piece by piece, so the reader sees separate
// arrivals), whether it then closes, and the lines the reader must get.
struct TLineCase {
  const char* name;
  std::vector<std::string> pieces;
  // Cap on the length of one returned piece, passed to RecvLine; the capped cases use 4.
  size_t maxLen;
  // When set, the peer closes after its last piece, so the final read expects kErrClosed instead
  // of a time-out.
  bool closeAfter;
  std::vector<std::pair<std::string, bool>> lines;  // text, LastLineComplete()
};

TEST(RecvLineTest, SplitsLinesAsSent) {
  // With cap 4, "abcdefghij\r\n" comes out as "abcd" and "efgh", both marked incomplete, then "ij"
  // complete, so the line end is taken with the last piece. A line of exactly four bytes is not
  // split: "abcd" followed by "\r" and then "\n" in a later arrival comes out whole and complete.
  // "abcde\n" yields "abcd" incomplete, then "e".
  const TLineCase cases[] = {
      {"CR LF split across arrivals", {"a\r", "\nb", "\n"}, 0, false, {{"a", true}, {"b", true}}},
      {"LF and CR LF mixed in one arrival",
       {"one\ntwo\r\nthree\n"},
       0,
       false,
       {{"one", true}, {"two", true}, {"three", true}}},
      {"empty lines", {"\r\n\n", "x\r\n"}, 0, false, {{"", true}, {"", true}, {"x", true}}},
      {"a bare CR is part of the line", {"a\rb\r\n"}, 0, false, {{"a\rb", true}}},
      {"line over the cap comes in capped pieces",
       {"abcdefghij\r\n"},
       4,
       false,
       {{"abcd", false}, {"efgh", false}, {"ij", true}}},
      {"line of exactly the cap, line end arriving later",
       {"abcd\r", "\nwxyz\n"},
       4,
       false,
       {{"abcd", true}, {"wxyz", true}}},
      {"one byte over the cap before LF", {"abcde\n"}, 4, false, {{"abcd", false}, {"e", true}}},
      {"closed mid-line", {"done\r\npart"}, 0, true, {{"done", true}, {"part", false}}},
      {"closed after a lone CR", {"tail\r"}, 0, true, {{"tail", false}}},
      {"closed mid-line over the cap", {"abcdef"}, 4, true, {{"abcd", false}, {"ef", false}}},
      {"closed on a line boundary", {"x\n"}, 0, true, {{"x", true}}},
      {"closed without data", {}, 0, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLoopback net;
    ASSERT_TRUE(net.Ok());
    // Pauses of 20 ms between pieces make each one likely to arrive as a separate read, so state
    // kept between reads is exercised, such as a CR at the end of one arrival meeting the LF at
    // the start of the next.
    std::thread peer([&] {
      for (const auto& piece : c.pieces) {
        EXPECT_TRUE(net.client.SendString(piece));
        std::this_thread::sleep_for(20ms);
      }
      if (c.closeAfter) net.client.Close();
    });
    // LastError stays 0 even for the trailing part before a close; the close is reported only by
    // the next call.
    for (const auto& [text, complete] : c.lines) {
      EXPECT_EQ(net.server.RecvLine(2000, c.maxLen), text);
      EXPECT_EQ(net.server.LastError(), 0) << net.server.LastErrorDesc();
      EXPECT_EQ(net.server.LastLineComplete(), complete) << text;
    }
    // Then nothing more: the close, or a time-out once the pieces are in.
    const int timeoutMs = c.closeAfter ? 2000 : 300;
    EXPECT_EQ(net.server.RecvLine(timeoutMs, c.maxLen), "");
    EXPECT_EQ(net.server.LastError(),
              c.closeAfter ? TTcpSocket::kErrClosed : TTcpSocket::kErrTimeout);
    peer.join();
  }
}

TEST(RecvLineTest, TimeOutKeepsThePartialLine) {
  TLoopback net;
  ASSERT_TRUE(net.Ok());
  // A partial line without its line end; it must stay buffered through the time-out and be joined
  // with the rest.
  ASSERT_TRUE(net.client.SendString("MAIL FR"));
  const auto start = TClock::now();
  EXPECT_EQ(net.server.RecvLine(200), "");
  EXPECT_EQ(net.server.LastError(), ETIMEDOUT);
  EXPECT_GE(ElapsedMs(start), 190);
  EXPECT_LT(ElapsedMs(start), 2000);
  ASSERT_TRUE(net.client.SendString("OM:<a@b>\r\n"));
  EXPECT_EQ(net.server.RecvLine(2000), "MAIL FROM:<a@b>");
  EXPECT_EQ(net.server.LastError(), 0);
}

TEST(RecvLineTest, ReadsAheadInsteadOfPerByte) {
  TLoopback net;
  ASSERT_TRUE(net.Ok());
  std::string burst;
  // 200 lines of 29 to 31 bytes each, 6090 bytes in all, sent as one burst.
  for (int i = 0; i < 200; ++i) burst += "RCPT TO:<user" + std::to_string(i) + "@example.com>\r\n";
  ASSERT_TRUE(net.client.SendString(burst));
  // Waiting until the whole burst is queued lets the first read take it all at once.
  ASSERT_TRUE(WaitKernelQueued(net.server.Handle(), static_cast<int>(burst.size())));

  EXPECT_EQ(net.server.RecvLine(2000), "RCPT TO:<user0@example.com>");
  // One read took everything the kernel had, not just the first line.
  EXPECT_EQ(KernelQueued(net.server.Handle()), 0);
  for (int i = 1; i < 200; ++i) {
    // A zero time-out works only because these lines are already in the socket's own buffer.
    ASSERT_EQ(net.server.RecvLine(0), "RCPT TO:<user" + std::to_string(i) + "@example.com>");
  }
}

TEST(RecvPacketTest, HandsOutBufferedBytesFirst) {
  TLoopback net;
  ASSERT_TRUE(net.Ok());
  const std::string sent = "DATA\r\nSubject: x\r\n";
  ASSERT_TRUE(net.client.SendString(sent));
  ASSERT_TRUE(WaitKernelQueued(net.server.Handle(), static_cast<int>(sent.size())));
  EXPECT_EQ(net.server.RecvLine(2000), "DATA");
  // After the "DATA" line, the rest of the same arrival is still buffered and comes out first,
  // with its CR LF, before the kernel is asked for more.
  EXPECT_EQ(net.server.RecvPacket(0), "Subject: x\r\n");
  EXPECT_EQ(net.server.RecvPacket(100), "");
  EXPECT_EQ(net.server.LastError(), ETIMEDOUT);
  ASSERT_TRUE(net.client.SendString("body"));
  EXPECT_EQ(net.server.RecvPacket(2000), "body");
  net.client.Close();
  EXPECT_EQ(net.server.RecvPacket(2000), "");
  EXPECT_EQ(net.server.LastError(), TTcpSocket::kErrClosed);
}

TEST(SocketTest, MovedSocketKeepsConnectionAndBuffer) {
  TLoopback net;
  ASSERT_TRUE(net.Ok());
  const std::string sent = "first\nsecond\n";
  ASSERT_TRUE(net.client.SendString(sent));
  ASSERT_TRUE(WaitKernelQueued(net.server.Handle(), static_cast<int>(sent.size())));
  EXPECT_EQ(net.server.RecvLine(2000), "first");
  // The moved-to socket takes the descriptor and the buffered "second\n"; the source is left
  // without a descriptor.
  TTcpSocket moved(std::move(net.server));
  EXPECT_EQ(net.server.Handle(), -1);
  EXPECT_EQ(moved.RecvLine(0), "second");
  ASSERT_TRUE(moved.SendString("reply\n"));
  EXPECT_EQ(net.client.RecvLine(2000), "reply");
}

// --- waiting on two sockets ---

TEST(WaitReadableTest, ReportsWhichSocketIsReady) {
  TLoopback one;
  TLoopback two;
  ASSERT_TRUE(one.Ok() && two.Ok());
  TTcpSocket& a = one.server;
  TTcpSocket& b = two.server;
  // Both flags start true to show that a time-out clears them.
  bool aReady = true;
  bool bReady = true;

  const auto start = TClock::now();
  EXPECT_FALSE(WaitReadable(a, b, 150, aReady, bReady));
  EXPECT_FALSE(aReady || bReady);
  EXPECT_GE(ElapsedMs(start), 140);

  ASSERT_TRUE(two.client.SendString("to b\r\n"));
  ASSERT_TRUE(WaitReadable(a, b, 2000, aReady, bReady));
  EXPECT_FALSE(aReady);
  EXPECT_TRUE(bReady);
  EXPECT_EQ(b.RecvLine(0), "to b");

  // Bytes already in a's buffer count, though the kernel has nothing left.
  ASSERT_TRUE(one.client.SendString("1\n2\n"));
  // Both lines arrive before the first read, so one read takes both into the buffer.
  ASSERT_TRUE(WaitKernelQueued(a.Handle(), 4));
  EXPECT_EQ(a.RecvLine(2000), "1");
  ASSERT_EQ(KernelQueued(a.Handle()), 0);
  ASSERT_TRUE(WaitReadable(a, b, 0, aReady, bReady));
  EXPECT_TRUE(aReady);
  EXPECT_FALSE(bReady);
  EXPECT_TRUE(a.CanRead(0));
  EXPECT_EQ(a.RecvLine(0), "2");
  EXPECT_FALSE(a.CanRead(0));

  // A hang-up is readable: the read that follows reports it.
  two.client.Close();
  ASSERT_TRUE(WaitReadable(a, b, 2000, aReady, bReady));
  EXPECT_TRUE(bReady);
  EXPECT_EQ(b.RecvLine(0), "");
  EXPECT_EQ(b.LastError(), TTcpSocket::kErrClosed);

  // A socket without a descriptor is left out of the wait.
  TTcpSocket none;
  ASSERT_TRUE(one.client.SendString("3\n"));
  // The flags follow argument position, so here bReady stands for `a`.
  ASSERT_TRUE(WaitReadable(none, a, 2000, aReady, bReady));
  EXPECT_FALSE(aReady);
  EXPECT_TRUE(bReady);
  TTcpSocket alsoNone;
  // With no descriptor on either side, the call reports nothing ready.
  EXPECT_FALSE(WaitReadable(none, alsoNone, 100, aReady, bReady));
}

// --- failures ---

TEST(SocketTest, SendToClosedPeerFailsWithoutSigpipe) {
  // The same close-and-write sequence runs over a plain connection and over TLS.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    TLoopback net;
    ASSERT_TRUE(net.Ok());
    if (tls) {
      auto serverCtx = ServerContext();
      ASSERT_TRUE(serverCtx);
      ASSERT_TRUE(HandshakeLoopback(net, *serverCtx, *TTlsContext::Client()));
    }
    // Drops any SIGPIPE left pending by earlier tests, so the final check sees only one raised
    // here.
    TakePendingSigpipe();
    // An orderly close: our first write draws an RST, the next one EPIPE,
    // which is where a signal would be raised.
    net.server.Close();
    bool sent = true;
    // Up to 100 attempts 10 ms apart give the RST about a second to come back and make a send
    // fail.
    for (int attempt = 0; attempt < 100 && sent; ++attempt) {
      sent = net.client.SendString("NOOP\r\n");
      if (sent) std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(sent);
    EXPECT_TRUE(net.client.LastError() == EPIPE || net.client.LastError() == ECONNRESET)
        << net.client.LastErrorDesc();
    // With SIGPIPE blocked, a write that raised the signal would leave it pending here instead of
    // ending the process.
    EXPECT_FALSE(TakePendingSigpipe());
  }
}

TEST(ConnectTest, ClosedPortIsRefusedAtOnce) {
  // A bound socket that does not listen keeps the port ours and closed.
  TTcpSocket holder;
  ASSERT_TRUE(holder.Bind("127.0.0.1", 0));
  TTcpSocket socket;
  const auto start = TClock::now();
  // The RST from the bound, non-listening port arrives at once, so the failure comes well within 5
  // s, and the failed socket keeps no descriptor.
  EXPECT_FALSE(socket.Connect("127.0.0.1", holder.LocalPort(), 5000));
  EXPECT_EQ(socket.LastError(), ECONNREFUSED) << socket.LastErrorDesc();
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_EQ(socket.Handle(), -1);
}

TEST(ConnectTest, BoundSocketKeepsItsLocalPort) {
  TTcpSocket listener;
  ASSERT_TRUE(listener.Bind("127.0.0.1", 0));
  ASSERT_TRUE(listener.Listen());
  TTcpSocket client;
  // Binding to port 0 gives the client its local port before connecting; Connect must use this
  // same socket so that the port survives.
  ASSERT_TRUE(client.Bind("0.0.0.0", 0));
  const uint16_t port = client.LocalPort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(client.Connect("127.0.0.1", listener.LocalPort(), 2000)) << client.LastErrorDesc();
  EXPECT_EQ(client.LocalPort(), port);
  TTcpSocket server(listener.Accept(2000));
  EXPECT_EQ(server.PeerPort(), port);
}

TEST(ConnectTest, ResolvesHostNames) {
  TTcpSocket listener;
  ASSERT_TRUE(listener.Bind("127.0.0.1", 0));
  ASSERT_TRUE(listener.Listen());
  TTcpSocket client;
  // "localhost" is resolved to an IPv4 address to reach the listener on 127.0.0.1.
  ASSERT_TRUE(client.Connect("localhost", listener.LocalPort(), 2000)) << client.LastErrorDesc();
  EXPECT_EQ(client.PeerIP(), "127.0.0.1");
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// new connection attempt hangs until its time-out.
struct TFullListener {
  TTcpSocket listener;
  std::vector<TTcpSocket> queued;
  bool full = false;

  TFullListener() {
    EXPECT_TRUE(listener.Bind("127.0.0.1", 0));
    // Backlog 0 lets the kernel queue only a few connections that nobody accepts.
    EXPECT_TRUE(listener.Listen(0));
    // Up to eight probes with 200 ms each; connected probes are kept in `queued` so that they keep
    // occupying the queue, and the loop stops at the first time-out. `full` stays false if all
    // eight connect or one fails with another error.
    for (int i = 0; i < 8 && !full; ++i) {
      TTcpSocket probe;
      if (probe.Connect("127.0.0.1", listener.LocalPort(), 200)) {
        queued.push_back(std::move(probe));
      } else {
        full = probe.LastError() == ETIMEDOUT;
      }
    }
  }
};

TEST(ConnectTest, UnansweredConnectTimesOut) {
  TFullListener target;
  ASSERT_TRUE(target.full);
  TTcpSocket socket;
  const auto start = TClock::now();
  // The connection attempt gets no answer, so it must give up after 300 ms with ETIMEDOUT.
  EXPECT_FALSE(socket.Connect("127.0.0.1", target.listener.LocalPort(), 300));
  EXPECT_EQ(socket.LastError(), ETIMEDOUT);
  EXPECT_GE(ElapsedMs(start), 290);
  EXPECT_LT(ElapsedMs(start), 2000);
}

// --- interrupting a blocked owner ---

// Something that blocks: `prepare` sets the scene and returns the socket the
// owner blocks on; `block` makes the blocking call and returns LastError().
struct TBlockingCase {
  const char* name;
  // `spare` is an unconnected socket for cases that do not block on either end of the pair.
  std::function<TTcpSocket&(TLoopback&, TTcpSocket& spare)> prepare;
  std::function<int(TTcpSocket&)> block;
};

TEST(InterruptTest, WakesEveryBlockingCallPromptly) {
  auto serverCtx = ServerContext();
  ASSERT_TRUE(serverCtx);
  auto clientCtx = TTlsContext::Client();
  ASSERT_TRUE(clientCtx);
  TFullListener full;
  ASSERT_TRUE(full.full);
  // More than the socket buffers of a loopback pair hold.
  const std::string bulk(32 << 20, 'x');

  const TBlockingCase cases[] = {
      {"RecvLine", [](TLoopback& net, TTcpSocket&) -> TTcpSocket& { return net.server; },
       [](TTcpSocket& s) {
         s.RecvLine(10000);
         return s.LastError();
       }},
      {"RecvPacket", [](TLoopback& net, TTcpSocket&) -> TTcpSocket& { return net.server; },
       [](TTcpSocket& s) {
         s.RecvPacket(10000);
         return s.LastError();
       }},
      {"CanRead, then the read",
       [](TLoopback& net, TTcpSocket&) -> TTcpSocket& { return net.server; },
       [](TTcpSocket& s) {
         EXPECT_TRUE(s.CanRead(10000));
         s.RecvLine(0);
         return s.LastError();
       }},
      {"Accept", [](TLoopback& net, TTcpSocket&) -> TTcpSocket& { return net.listener; },
       [](TTcpSocket& s) {
         EXPECT_EQ(s.Accept(10000), -1);
         return s.LastError();
       }},
      {"SendString to a peer that does not read",
       [](TLoopback& net, TTcpSocket&) -> TTcpSocket& {
         // SendString takes no time-out, so the wait it may block for is set beforehand.
         net.server.SetTimeout(10000);
         return net.server;
       },
       [&](TTcpSocket& s) {
         s.SendString(bulk);
         return s.LastError();
       }},
      {"TLS handshake with a silent client",
       [](TLoopback& net, TTcpSocket&) -> TTcpSocket& { return net.server; },
       [&](TTcpSocket& s) {
         // The client end never sends a ClientHello, so the server handshake waits.
         s.StartTlsServer(*serverCtx, 10000);
         return s.LastError();
       }},
      {"RecvLine over TLS",
       [&](TLoopback& net, TTcpSocket&) -> TTcpSocket& {
         // The handshake runs here on the test thread, before the owner thread starts blocking.
         HandshakeLoopback(net, *serverCtx, *clientCtx);
         return net.server;
       },
       [](TTcpSocket& s) {
         s.RecvLine(10000);
         return s.LastError();
       }},
      {"Connect without answer", [](TLoopback&, TTcpSocket& spare) -> TTcpSocket& { return spare; },
       [&](TTcpSocket& s) {
         // A socket aimed at the full listener hangs in connect until its time-out or the
         // interrupt.
         s.Connect("127.0.0.1", full.listener.LocalPort(), 10000);
         return s.LastError();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLoopback net;
    ASSERT_TRUE(net.Ok());
    TTcpSocket spare;
    // The reference points into `net` or `spare`, both of which live until the end of this
    // iteration.
    TTcpSocket& target = c.prepare(net, spare);
    int error = 0;
    TClock::time_point returned;
    // `error` and `returned` are written by the owner and read only after join.
    std::thread owner([&] {
      error = c.block(target);
      returned = TClock::now();
    });
    // 100 ms gives the owner time to enter its blocking call, so the test measures waking a call
    // already blocked; an interrupt that came first would also make the call fail at once.
    std::this_thread::sleep_for(100ms);
    const auto interrupted = TClock::now();
    target.Interrupt();
    owner.join();
    EXPECT_EQ(error, TTcpSocket::kErrInterrupted);
    // Woken by the interrupt itself, well before any periodic look at the flag.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - interrupted).count(),
              500);
    // The descriptor is the owner's to close; it stays open until then.
    if (target.Handle() >= 0) {
      EXPECT_NE(fcntl(target.Handle(), F_GETFD), -1);
    }
    // Later calls fail at once, until Reset().
    EXPECT_EQ(target.RecvLine(5000), "");
    EXPECT_EQ(target.LastError(), TTcpSocket::kErrInterrupted);
  }
}

TEST(InterruptTest, ResetMakesTheSocketUsableAgain) {
  TTcpSocket listener;
  ASSERT_TRUE(listener.Bind("127.0.0.1", 0));
  ASSERT_TRUE(listener.Listen());
  TTcpSocket socket;
  // An interrupt before any call also counts: the first Connect fails at once with
  // kErrInterrupted.
  socket.Interrupt();
  EXPECT_FALSE(socket.Connect("127.0.0.1", listener.LocalPort(), 2000));
  EXPECT_EQ(socket.LastError(), TTcpSocket::kErrInterrupted);
  // Reset clears the interrupted state, and the same socket then connects normally.
  socket.Reset();
  EXPECT_TRUE(socket.Connect("127.0.0.1", listener.LocalPort(), 2000)) << socket.LastErrorDesc();
}

// --- TLS ---

TEST(TlsTest, OurClientAndServerExchangeLinesAndBulk) {
  auto serverCtx = ServerContext();
  ASSERT_TRUE(serverCtx);
  TLoopback net;
  ASSERT_TRUE(net.Ok());
  ASSERT_TRUE(HandshakeLoopback(net, *serverCtx, *TTlsContext::Client()));
  EXPECT_TRUE(net.client.IsTls());
  EXPECT_TRUE(net.server.IsTls());
  EXPECT_TRUE(net.client.TlsVersion() == "TLSv1.3" || net.client.TlsVersion() == "TLSv1.2");
  EXPECT_FALSE(net.client.TlsCipher().empty());

  // A TLS 1.3 server sends session tickets after the handshake: records that
  // make the descriptor readable but hold nothing to read.
  TTcpSocket none;
  bool clientReady = true;
  bool noneReady = true;
  // The wait runs its full 200 ms and reports the client not ready, though ticket records arrived.
  EXPECT_FALSE(WaitReadable(net.client, none, 200, clientReady, noneReady));
  EXPECT_FALSE(clientReady);

  ASSERT_TRUE(net.client.SendString("EHLO test\r\nMAIL FROM:<a@b>\r\n"));
  EXPECT_EQ(net.server.RecvLine(2000), "EHLO test");
  EXPECT_TRUE(net.server.CanRead(0));  // the second line is already decrypted
  EXPECT_EQ(net.server.RecvLine(0), "MAIL FROM:<a@b>");
  ASSERT_TRUE(net.server.SendString("250-first\r\n"));
  ASSERT_TRUE(net.server.SendString("250 last\r\n"));
  EXPECT_EQ(net.client.RecvLine(2000), "250-first");
  EXPECT_EQ(net.client.RecvLine(2000), "250 last");

  // Far more than one record and than the socket buffers take at once.
  std::string bulk;
  // Lines are added until the text reaches 4 << 20 bytes, 4,194,304 or a little more.
  for (int i = 0; bulk.size() < (4u << 20); ++i) bulk += "line " + std::to_string(i) + "\r\n";
  bool sent = false;
  // The send runs on its own thread because it blocks once the socket buffers fill, until this
  // thread reads.
  std::thread writer([&] { sent = net.client.SendString(bulk); });
  std::string received;
  while (received.size() < bulk.size()) {
    const std::string part = net.server.RecvPacket(5000);
    // An empty result means a time-out or close, which ends the loop; the size check below then
    // reports how far it got.
    if (part.empty()) break;
    received += part;
  }
  writer.join();
  EXPECT_TRUE(sent) << net.client.LastErrorDesc();
  EXPECT_TRUE(received == bulk) << received.size() << " of " << bulk.size() << " bytes";
}

TEST(TlsTest, PeerCloseReadsAsClosed) {
  auto serverCtx = ServerContext();
  ASSERT_TRUE(serverCtx);
  const struct {
    const char* name;
    std::function<void(TTcpSocket&)> close;
  } cases[] = {
      {"with close_notify", [](TTcpSocket& s) { s.Close(); }},
      {"bare TCP close", [](TTcpSocket& s) { ::shutdown(s.Handle(), SHUT_WR); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLoopback net;
    ASSERT_TRUE(net.Ok());
    ASSERT_TRUE(HandshakeLoopback(net, *serverCtx, *TTlsContext::Client()));
    ASSERT_TRUE(net.client.SendString("QUIT\r\n"));
    c.close(net.client);
    // In both cases the QUIT sent before the close is delivered first, and only the next read
    // reports the close.
    EXPECT_EQ(net.server.RecvLine(2000), "QUIT");
    EXPECT_EQ(net.server.RecvLine(2000), "");
    EXPECT_EQ(net.server.LastError(), TTcpSocket::kErrClosed) << net.server.LastErrorDesc();
  }
}

TEST(TlsTest, RealClientTalksToOurServer) {
  auto serverCtx = ServerContext();
  ASSERT_TRUE(serverCtx);
  TTcpSocket listener;
  ASSERT_TRUE(listener.Bind("127.0.0.1", 0));
  ASSERT_TRUE(listener.Listen());
  // s_client connects on its own; the EHLO written next waits in the pipe until s_client reads its
  // input after the handshake.
  TChild client({"openssl", "s_client", "-connect",
                 "127.0.0.1:" + std::to_string(listener.LocalPort()), "-servername", "localhost",
                 "-quiet"});
  ASSERT_TRUE(client.Started());
  ASSERT_TRUE(client.Write("EHLO client.example\r\n"));

  // The server side only accepts once the test has started s_client, so the connection is already
  // on its way.
  TTcpSocket session(listener.Accept(10000));
  ASSERT_GE(session.Handle(), 0) << listener.LastErrorDesc();
  ASSERT_TRUE(session.StartTlsServer(*serverCtx, 10000)) << session.LastErrorDesc();
  ASSERT_TRUE(session.SendString("220 ready\r\n"));
  EXPECT_EQ(session.RecvLine(10000), "EHLO client.example");
  ASSERT_TRUE(session.SendString("250 hello client.example\r\n"));
  // ReadUntil returns all output so far, so "220 ready", printed earlier, is part of it too.
  const std::string shown = client.ReadUntil("250 hello client.example", 10000);
  EXPECT_NE(shown.find("220 ready"), std::string::npos) << shown;
  EXPECT_NE(shown.find("250 hello client.example"), std::string::npos) << shown;
}

TEST(TlsTest, OurClientTalksToRealServer) {
  // openssl s_server picks its own free port and names it on its first line.
  TChild server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", TestCert().cert, "-key",
                 TestCert().key, "-naccept", "1"});
  ASSERT_TRUE(server.Started());
  const std::string prefix = "ACCEPT 127.0.0.1:";
  std::string shown = server.ReadUntil(
      [&](const std::string& out) {
        // Waits until the prefix and a newline after it appear, so the port digits are complete
        // before they are parsed.
        const size_t at = out.find(prefix);
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
      },
      10000);
  const size_t at = shown.find(prefix);
  ASSERT_NE(at, std::string::npos) << shown;
  // atoi stops at the first non-digit, so the line end is ignored; text with no digits gives 0,
  // which the next assertion rejects.
  const int port = std::atoi(shown.c_str() + at + prefix.size());
  ASSERT_GT(port, 0) << shown;

  TTcpSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(port), 5000));
  ASSERT_TRUE(client.StartTlsClient(*TTlsContext::Client(), "localhost", 10000))
      << client.LastErrorDesc();
  ASSERT_TRUE(client.SendString("EHLO from-us\r\n"));
  shown = server.ReadUntil("EHLO from-us", 10000);
  EXPECT_NE(shown.find("EHLO from-us"), std::string::npos) << shown;
  // s_server passes its input to the client; the line ends in LF alone, which RecvLine accepts as
  // the line end tests above show.
  ASSERT_TRUE(server.Write("250 hello from s_server\n"));
  EXPECT_EQ(client.RecvLine(10000), "250 hello from s_server") << client.LastErrorDesc();
}

TEST(TlsTest, PlainClientMakesServerHandshakeFailInTime) {
  auto serverCtx = ServerContext();
  ASSERT_TRUE(serverCtx);
  const struct {
    const char* name;
    const char* clientSends;
    int expectedError;
    long atLeastMs;
  } cases[] = {
      {"client speaks SMTP in clear", "EHLO plain.example\r\n", TTcpSocket::kErrTls, 0},
      {"client says nothing", "", TTcpSocket::kErrTimeout, 290},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLoopback net;
    ASSERT_TRUE(net.Ok());
    // An empty string means the client sends nothing.
    if (*c.clientSends != '\0') {
      ASSERT_TRUE(net.client.SendString(c.clientSends));
    }
    const auto start = TClock::now();
    EXPECT_FALSE(net.server.StartTlsServer(*serverCtx, 300));
    EXPECT_EQ(net.server.LastError(), c.expectedError) << net.server.LastErrorDesc();
    EXPECT_FALSE(net.server.LastErrorDesc().empty());
    // A failed handshake leaves the socket not in TLS mode.
    EXPECT_FALSE(net.server.IsTls());
    EXPECT_GE(ElapsedMs(start), c.atLeastMs);
    EXPECT_LT(ElapsedMs(start), 2000);
  }
}

TEST(TlsTest, ServerContextNeedsMatchingKeyAndCertificate) {
  const TTestCert& cert = TestCert();
  ASSERT_TRUE(cert.ok);
  // Never created, so opening it must fail.
  const std::string missing = cert.dir / "missing.pem";
  const struct {
    const char* name;
    std::string key;
    std::string certFile;
    std::string mentioned;
  } cases[] = {
      {"missing key", missing, cert.cert, missing},
      {"missing certificate", cert.key, missing, missing},
      {"key of another certificate", cert.otherKey, cert.cert, cert.otherKey},
      {"key given as certificate", cert.key, cert.key, cert.key},
  };
  // Each failure must return null and name the offending file in its error text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(TTlsContext::Server(c.key, c.certFile, error), nullptr);
    EXPECT_NE(error.find(c.mentioned), std::string::npos) << error;
  }
  std::string error;
  // The correct pair still succeeds, which shows that the failures above come from the cases and
  // not from the test files.
  EXPECT_NE(TTlsContext::Server(cert.key, cert.cert, error), nullptr) << error;
}

TEST(AddressTest, ParsesAndFormatsDottedQuads) {
  const struct {
    const char* text;
    bool valid;
    uint32_t value;
  } cases[] = {
      {"127.0.0.1", true, 0x7f000001u},
      {"255.255.255.255", true, 0xffffffffu},
      {"0.0.0.0", true, 0},
      {"10.1.2.3", true, 0x0a010203u},
      {"", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"256.1.1.1", false, 0},
      {"a.b.c.d", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"::1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t value = 0;
    EXPECT_EQ(ParseIPv4(c.text, value), c.valid);
    if (c.valid) {
      EXPECT_EQ(value, c.value);
      // Valid inputs are written without leading zeros, so formatting the parsed value must give
      // back the exact text.
      EXPECT_EQ(IPv4ToString(value), c.text);
    }
  }
}

}  // namespace
