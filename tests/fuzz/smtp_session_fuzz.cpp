// Fuzz target: what a client may send to a relay listener, through the whole
// client side of a session (the client data handler, the command splitter,
// the relay-mode command table, AUTH LOGIN, data mode), over a real loopback
// connection; and the same bytes as upstream replies through the reply
// cutter and the EHLO extension filter. Nothing may crash, leak or hang.
//
// Input: the first byte chooses the listener (bit 0: open relay); the rest is
// the client's byte stream, ended by the client closing its side.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "service/config/cv_config.h"
#include "service/engine/engine.h"
#include "service/net/socket.h"
#include "service/proxy/proxy.h"
#include "service/proxy/proxy_task.h"
#include "service/proxy/smtp_text.h"
#include "service/threads/queue_pool.h"

namespace {

struct TWorld {
  TWorld() {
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
  }
  ~TWorld() {
    proxy.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
  std::unique_ptr<TCVConfig> config;
  std::unique_ptr<TQueuePool> pool;
  std::unique_ptr<TProxy> proxy;
  TTcpSocket listen;
  pugi::xml_document servers;
};

TWorld& World() {
  static TWorld world;
  return world;
}

void RunSession(bool open, std::string_view input) {
  TWorld& world = World();
  TTcpSocket client;
  if (!client.Connect("127.0.0.1", world.listen.LocalPort(), 2000)) std::abort();
  const int fd = world.listen.Accept(2000);
  if (fd < 0) std::abort();
  // The gateway's replies are drained so that it never waits on a full socket.
  std::thread writer([&client, input] {
    client.SendString(input);
    ::shutdown(client.Handle(), SHUT_WR);
    while (!client.RecvPacket(5000).empty()) {
    }
  });
  {
    auto task = std::make_unique<TProxyTask>(*world.proxy, world.servers.first_child());
    task->SetRelay(true, open);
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
    (void)shown;
  }
  const TCommandParts parts = SplitCommand(input);
  if (parts.name.size() > input.size() || parts.params.size() > input.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  RunReplies(input);
  RunSession((data[0] & 1) != 0, input);
  return 0;
}
