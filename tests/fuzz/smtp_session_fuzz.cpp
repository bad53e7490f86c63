// Fuzz target: what a client may send to a listener, through the whole
// client side of a session (the client data handler, the command splitter,
// the relay-mode command table, AUTH LOGIN, data mode, or in direct mode the
// relay of every command and message to an upstream server), over real
// loopback connections; and the same bytes as upstream replies through the
// reply cutter and the EHLO extension filter. Nothing may crash, leak or
// hang, and in direct mode no message the upstream receives may hold an end
// of data that a lenient server would take for one ("\n.\n", "\n.\r\n"):
// the gateway must never let a client smuggle a second message past it.
//
// Input: the first byte chooses the listener (bit 0: open relay; bit 1:
// direct mode); the rest is the client's byte stream, ended by the client
// closing its side.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/lsp_socks.h"
#include "common/text_util.h"
#include "service/config/cv_config.h"
#include "service/engine/engine.h"
#include "service/net/socket.h"
#include "service/proxy/proxy.h"
#include "service/proxy/proxy_task.h"
#include "service/proxy/smtp_text.h"
#include "service/proxy/upstream_leg.h"
#include "service/threads/queue_pool.h"

namespace {

// An upstream server for direct-mode sessions, one connection at a time: it
// answers every command, reads each message up to the strict end of data
// (CR LF "." CR LF) and aborts when the bytes before it hold another end.
class TCheckingUpstream {
 public:
  TCheckingUpstream() {
    fListen.Bind("127.0.0.1", 0);
    fListen.Listen();
    port = fListen.LocalPort();
    fThread = std::thread([this] { Serve(); });
  }
  ~TCheckingUpstream() {
    fStop = true;
    fListen.Interrupt();
    fThread.join();
  }
  uint16_t port = 0;

 private:
  void Serve() {
    while (!fStop) {
      const int fd = fListen.Accept(100);
      if (fd < 0) continue;
      TTcpSocket peer(fd);
      Converse(peer);
    }
  }

  void Converse(TTcpSocket& peer) {
    peer.SendString("220 upstream\r\n");
    std::string buf;
    bool data = false;
    while (!fStop) {
      const std::string packet = peer.RecvPacket(1000);
      if (packet.empty() && peer.LastError() == TTcpSocket::kErrTimeout) continue;
      if (packet.empty()) return;
      buf += packet;
      while (Step(peer, buf, data)) {
      }
    }
  }

  // Handles one command or one message from buf; false when more is needed.
  static bool Step(TTcpSocket& peer, std::string& buf, bool& data) {
    if (data) {
      const size_t end = ("\r\n" + buf).find("\r\n.\r\n");
      if (end == std::string::npos) return false;
      CheckBody("\n" + buf.substr(0, end));
      buf.erase(0, end + 3);
      data = false;
      peer.SendString("250 ok\r\n");
      return true;
    }
    const size_t eol = buf.find("\r\n");
    if (eol == std::string::npos) return false;
    const std::string line = buf.substr(0, eol);
    buf.erase(0, eol + 2);
    if (SameText(line, "DATA")) {
      data = true;
      peer.SendString("354 go ahead\r\n");
    } else if (SameText(line, "QUIT")) {
      peer.SendString("221 bye\r\n");
    } else {
      peer.SendString(StartsText(line, "EHLO") ? "250-upstream\r\n250 PIPELINING\r\n"
                                               : "250 ok\r\n");
    }
    return true;
  }

  static void CheckBody(const std::string& aBody) {
    if (aBody.find("\n.\n") != std::string::npos || aBody.find("\n.\r\n") != std::string::npos) {
      std::abort();  // a smuggled end of data reached the upstream
    }
  }

  TTcpSocket fListen;
  std::atomic<bool> fStop{false};
  std::thread fThread;
};

struct TWorld {
  TWorld() {
    // A redirect map of this process's own.
    mapName = "/cv-fuzz-map-" + std::to_string(::getpid());
    ::setenv(TLspSocks::kNameVariable, mapName.c_str(), 1);
    std::string pattern = (std::filesystem::temp_directory_path() / "cv-fuzz-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    root += "/";
    config = std::make_unique<TCVConfig>(TCVLocation{root + "bin/", root + "home/"});
    config->LogLevel = mpHigh;
    config->TimeoutClient = 5;
    config->LocalDomain = "fuzz.example";
    config->AllowPlainAuth = true;  // AUTH LOGIN stays reachable on the plain listener
    pool = std::make_unique<TQueuePool>();
    proxy = std::make_unique<TProxy>(*config, *pool, root + "logs/");
    listen.Bind("127.0.0.1", 0);
    listen.Listen();
    servers.load_string("<servers><server host=\"127.0.0.1\" port=\"25\"/></servers>");
    upstreamServers.load_string(("<servers><server host=\"127.0.0.1\" port=\"" +
                                 std::to_string(upstream.port) + "\" active=\"1\"/></servers>")
                                    .c_str());
  }
  ~TWorld() {
    proxy.reset();
    TLspSocks::Unlink(mapName.c_str());
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
  std::unique_ptr<TCVConfig> config;
  std::unique_ptr<TQueuePool> pool;
  std::unique_ptr<TProxy> proxy;
  TTcpSocket listen;
  pugi::xml_document servers;
  TCheckingUpstream upstream;
  pugi::xml_document upstreamServers;
  std::string mapName;
};

TWorld& World() {
  static TWorld world;
  return world;
}

void RunSession(bool open, bool direct, std::string_view input) {
  TWorld& world = World();
  TTcpSocket client;
  if (!client.Connect("127.0.0.1", world.listen.LocalPort(), 2000)) std::abort();
  const int fd = world.listen.Accept(2000);
  if (fd < 0) std::abort();
  // The gateway's replies are drained so that it never waits on a full socket.
  std::thread writer([&client, input, direct] {
    client.SendString(input);
    // A session ends when its client leaves; in direct mode the commands
    // wait for the upstream's replies, so the client stays until the
    // replies stop coming.
    if (direct) {
      while (!client.RecvPacket(200).empty()) {
      }
    }
    ::shutdown(client.Handle(), SHUT_WR);
    while (!client.RecvPacket(5000).empty()) {
    }
  });
  {
    auto task = std::make_unique<TProxyTask>(
        *world.proxy, (direct ? world.upstreamServers : world.servers).first_child());
    task->SetRelay(!direct, open);
    task->SetCliSock(fd);
    ++ActiveSessions;  // as the listener counts it; the task's destructor gives it back
    task->Run();
  }
  writer.join();
}

void RunReplies(std::string_view input) {
  TResponse response;
  for (size_t at = 0; at < input.size(); at += 7) response.Add(input.substr(at, 7));
  while (auto reply = response.TakeReply()) {
    const TReplyParts parts = ParseReply(*reply);
    (void)parts;
    const std::string shown = HideExtensions(TrimReply(*reply), [](std::string_view keyword) {
      return keyword == "STARTTLS" || keyword == "SIZE";
    });
    // The gateway's own STARTTLS line goes on the end of what is shown.
    if (AddExtension(shown, "STARTTLS").size() <= shown.size()) std::abort();
    // The upstream leg reads the keywords it acts on from the same text.
    (void)EhloAnnounces(*reply, "STARTTLS");
  }
  // Client texts (a HELO name) travel in XCLIENT: xtext never leaves a
  // space, "+" or "=" unescaped, nor a control byte.
  const std::string xclient = XclientCommand({"", "", "", std::string(input), ""});
  for (const char c : xclient.substr(8)) {
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) std::abort();
  }
  const TCommandParts parts = SplitCommand(input);
  if (parts.name.size() > input.size() || parts.params.size() > input.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  RunReplies(input);
  RunSession((data[0] & 1) != 0, (data[0] & 2) != 0, input);
  return 0;
}
