// A running gateway in a temporary installation for end-to-end tests, with
// the SMTP peers the tests talk through: a client on a real socket and an
// upstream server whose answers the test scripts and which records what it
// received. Everything listens on 127.0.0.1, on ports the system picks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/lsp_socks.h"
#include "common/text_util.h"
#include "service/delivery/delivery_queue.h"
#include "service/engine/engine.h"
#include "service/msg/mime_part.h"
#include "service/net/socket.h"
#include "service/net/tls.h"
#include "service/proxy/proxy.h"
#include "service/proxy/session.h"
#include "service/proxy/test_clients.h"
#include "tests/engine/engine_fixture.h"

// A redirect map of its own for a whole test process (the gateway maps it
// once per process), removed when the tests end. Register it once per test
// program with ::testing::AddGlobalTestEnvironment.
class TPrivateMap : public ::testing::Environment {
 public:
  explicit TPrivateMap(std::string tag) : fTag(std::move(tag)) {}
  void SetUp() override {
    fName = "/cvtest-" + fTag + "-" + std::to_string(::getpid());
    ::setenv("CORVANE_LSP_MAP", fName.c_str(), 1);
  }
  void TearDown() override { TLspSocks::Unlink(fName.c_str()); }

 private:
  std::string fTag, fName;
};

inline std::string Listener(uint16_t port, const std::string& extra, const std::string& servers,
                            bool balance = false) {
  return "<listener active=\"1\" ip=\"127.0.0.1\" port=\"" + std::to_string(port) + "\" " + extra +
         "><servers load_balancing=\"" + (balance ? "1" : "0") + "\">" + servers +
         "</servers></listener>";
}

inline std::string Server(uint16_t port, bool active = true, const std::string& greeting = "") {
  return "<server host=\"127.0.0.1\" port=\"" + std::to_string(port) + "\" active=\"" +
         (active ? "1" : "0") + "\" custom_greeting=\"" + (greeting.empty() ? "0" : "1") +
         "\" greeting=\"" + greeting + "\"/>";
}

// The reply lines of a server as a client of a direct listener sees them:
// the keywords the gateway never shows (XCLIENT, XFORWARD) left out.
inline std::vector<std::string> AsSeenThroughTheGateway(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& line) {
    return StartsText(line, "250-XCLIENT") || StartsText(line, "250-XFORWARD");
  });
  return lines;
}

inline uint16_t FreePort() {
  TTcpSocket probe;
  probe.Bind("127.0.0.1", 0);
  return probe.LocalPort();
}

// The engine on a temporary installation whose configuration a test edits
// before it starts.
class TGateway {
 public:
  using TEdit = std::function<void(pugi::xml_node config)>;

  ~TGateway() { engine.reset(); }

  // Replaces the listeners, turns PTR look-ups off and the session log to
  // every line, applies `edit`, then starts the engine with `scripts` and
  // `lists` and waits until every listener listens or gave up.
  void Start(const std::string& listeners, const TEdit& edit = {},
             std::shared_ptr<IScriptHost> scripts = {}, std::shared_ptr<IListLookup> lists = {}) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((install.home + "cv_config.xml").c_str()));
    pugi::xml_node config = doc.child("config");
    pugi::xml_node proxy = config.child("proxy");
    proxy.remove_child("listeners");
    pugi::xml_document fragment;
    ASSERT_TRUE(fragment.load_string(("<listeners>" + listeners + "</listeners>").c_str()));
    proxy.prepend_copy(fragment.first_child());
    config.child("log").attribute("level").set_value("0");
    config.child("log").attribute("group").set_value("0");
    proxy.child("get_ptr").attribute("active").set_value("0");
    if (edit) edit(config);
    ASSERT_TRUE(doc.save_file((install.home + "cv_config.xml").c_str()));
    engine = std::make_unique<TCVEngine>(install.Location());
    engine->LoadCfgs();
    engine->Setup();
    engine->Scripts = std::move(scripts);
    engine->Lists = std::move(lists);
    if (beforeStart) beforeStart(*engine);
    engine->Start();
    ASSERT_TRUE(WaitUntil([&] { return engine->Proxy && engine->Proxy->IsStarted(); }));
    ASSERT_TRUE(WaitUntil([&] {
      for (const TListenThr* listener : engine->Proxy->Listeners()) {
        if (!listener->IsListening() && !listener->Finished()) return false;
      }
      return true;
    }));
  }

  std::string DataPath() const { return engine->Config->DataPath; }

  std::string SessionLog() const {
    std::string all;
    if (std::filesystem::is_directory(install.home + "logs/proxy")) {
      for (const auto& entry : std::filesystem::directory_iterator(install.home + "logs/proxy")) {
        all += ReadText(entry.path().string());
      }
    }
    return all;
  }

  // Waits until the session log holds `text`.
  bool LogHas(const std::string& text) const {
    return WaitUntil([&] { return SessionLog().find(text) != std::string::npos; });
  }

  TInstallation install;
  std::unique_ptr<TCVEngine> engine;
  // Runs on the engine just before it starts (to set sinks of finished work).
  std::function<void(TCVEngine&)> beforeStart;
};

// An SMTP client on a real socket. `pretend` makes the gateway see the
// connection as coming from that address (its own test-client table).
class TSmtpClient {
 public:
  bool Connect(uint16_t port, const std::string& pretend = {}) {
    if (!pretend.empty()) {
      uint32_t address = 0;
      if (!fSock.Bind("127.0.0.1", 0) || !ParseIPv4(pretend, address)) return false;
      TTestClients::Set(fSock.LocalPort(), address);
    }
    return fSock.Connect("127.0.0.1", port, 5000);
  }

  // One complete reply, lines joined with CR LF (no final line end); "" when
  // the connection closed or nothing came within the time-out.
  std::string Reply(int timeoutMs = 5000) {
    std::string reply;
    for (;;) {
      const std::string line = fSock.RecvLine(timeoutMs, 100000);
      if (line.empty() && fSock.LastError() != 0) return reply;
      if (!reply.empty()) reply += "\r\n";
      reply += line;
      if (line.size() < 4 || line[3] != '-') return reply;
    }
  }

  void Send(const std::string& text) { ASSERT_TRUE(fSock.SendString(text)); }
  std::string Cmd(const std::string& line) {
    Send(line + "\r\n");
    return Reply();
  }
  // The gateway closed the connection (nothing more to read).
  bool Closed(int timeoutMs = 5000) {
    const std::string rest = fSock.RecvPacket(timeoutMs);
    return rest.empty() && fSock.LastError() != TTcpSocket::kErrTimeout;
  }

  TTcpSocket& Socket() { return fSock; }

 private:
  TTcpSocket fSock;
};

// An upstream SMTP server that answers each line through `answer` (default:
// 250 for everything, 354 for DATA, and 221 for QUIT, after which it closes;
// "close" closes without a reply, "silent" gives none),
// takes message bodies after a 354 up to the "." line, which `answer` also
// answers (as "."; default "250 queued as TEST"; it may take its time), and
// records every line it received. Serves each connection on its own thread
// until destroyed; an empty greeting makes it a server that never greets.
// With a TLS context it also offers STARTTLS (and counts the handshakes).
class TScriptedUpstream {
 public:
  using TAnswer = std::function<std::string(const std::string& line)>;

  explicit TScriptedUpstream(std::string greeting = "220 upstream ESMTP ready", TAnswer answer = {},
                             std::shared_ptr<TTlsContext> tls = {})
      : fGreeting(std::move(greeting)), fAnswer(std::move(answer)), fTls(std::move(tls)) {
    fListen.Bind("127.0.0.1", 0);
    fListen.Listen();
    port = fListen.LocalPort();
    fThread = std::thread([this] { Serve(); });
  }
  ~TScriptedUpstream() {
    fStop = true;
    fListen.Interrupt();
    fThread.join();
    for (std::thread& peer : fPeers) peer.join();
  }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fLines;
  }
  // The received lines that start with `prefix` (any case).
  std::vector<std::string> LinesStarting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : Lines()) {
      if (StartsText(line, prefix)) found.push_back(line);
    }
    return found;
  }
  std::vector<std::string> Bodies() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fBodies;
  }
  int Connections() const { return fConnections.load(); }
  int TlsHandshakes() const { return fTlsHandshakes.load(); }
  // Closes a connection (after a 421) that sent no line for this long; 0:
  // never, like a server without an idle time-out.
  std::atomic<int> idleCloseMs{0};

  uint16_t port = 0;

 private:
  std::string Answer(const std::string& line, bool inTls) {
    if (fAnswer) {
      std::string reply = fAnswer(line);
      if (!reply.empty()) return reply;
    }
    if (SameText(line, "DATA")) return "354 go ahead\r\n";
    if (SameText(line, "QUIT")) return "221 bye\r\n";
    if (StartsText(line, "EHLO") && fTls && !inTls) {
      return "250-upstream\r\n250-PIPELINING\r\n250-STARTTLS\r\n250 8BITMIME\r\n";
    }
    if (StartsText(line, "EHLO")) return "250-upstream\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
    return "250 ok\r\n";
  }

  void Serve() {
    while (!fStop) {
      const int fd = fListen.Accept(100);
      if (fd < 0) continue;
      ++fConnections;
      fPeers.emplace_back([this, fd] {
        TTcpSocket peer(fd);
        if (!fGreeting.empty()) peer.SendString(fGreeting + "\r\n");
        Converse(peer);
      });
    }
  }

  void Converse(TTcpSocket& peer) {
    auto lastLine = std::chrono::steady_clock::now();
    while (!fStop) {
      std::string line = peer.RecvLine(200, 100000);
      if (line.empty() && peer.LastError() == TTcpSocket::kErrTimeout) {
        const int idle = idleCloseMs.load();
        if (idle > 0 &&
            std::chrono::steady_clock::now() - lastLine >= std::chrono::milliseconds(idle)) {
          peer.SendString("421 4.4.2 Idle for too long, closing\r\n");
          return;
        }
        continue;
      }
      lastLine = std::chrono::steady_clock::now();
      if (line.empty() && peer.LastError() != 0) return;
      {
        std::lock_guard<std::mutex> guard(fLock);
        fLines.push_back(line);
      }
      if (fTls && !peer.IsTls() && SameText(line, "STARTTLS")) {
        peer.SendString("220 2.0.0 go ahead\r\n");
        if (!peer.StartTlsServer(*fTls, 5000)) return;
        ++fTlsHandshakes;
        continue;
      }
      const std::string reply = Answer(line, peer.IsTls());
      if (reply == "close") return;
      if (reply == "silent") continue;
      peer.SendString(reply);
      if (StartsText(reply, "221")) return;
      if (StartsText(reply, "354") && !ReadBody(peer)) return;
    }
  }

  bool ReadBody(TTcpSocket& peer) {
    std::string body;
    for (;;) {
      const std::string line = peer.RecvLine(5000);
      if (line.empty() && peer.LastError() != 0) return false;
      if (line == ".") break;
      body += line + "\r\n";
    }
    {
      std::lock_guard<std::mutex> guard(fLock);
      fBodies.push_back(body);
    }
    std::string reply = fAnswer ? fAnswer(".") : std::string();
    if (reply == "close") return false;
    if (reply == "silent") return true;
    peer.SendString(reply.empty() ? "250 queued as TEST\r\n" : reply);
    return true;
  }

  TTcpSocket fListen;
  std::string fGreeting;
  TAnswer fAnswer;
  std::shared_ptr<TTlsContext> fTls;
  std::atomic<bool> fStop{false};
  std::atomic<int> fConnections{0};
  std::atomic<int> fTlsHandshakes{0};
  mutable std::mutex fLock;
  std::vector<std::string> fLines;
  std::vector<std::string> fBodies;
  std::thread fThread;
  std::vector<std::thread> fPeers;  // one per connection; only the accepting thread adds
};

// A delivery queue that keeps the text of every message handed to it.
class TQueueRecorder : public IDeliveryQueue {
 public:
  TQueueResult Send(const TQueueSubmission& submission) override {
    std::lock_guard<std::mutex> guard(lock);
    texts.push_back(submission.msg->AsText());
    return TQueueResult::Queued;
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> guard(lock);
    return texts;
  }
  std::mutex lock;
  std::vector<std::string> texts;
};

// Stands in for the script host: for every event whose file exists in the
// data folder, calls the test's handler between the host's two halves of
// the session contract, as a script would change the variables.
class TFakeScripts : public IScriptHost {
 public:
  using THandler = std::function<void(TScriptEvent, TSession&)>;

  explicit TFakeScripts(THandler handler) : fHandler(std::move(handler)) {}

  // Creates the (empty) script files of these events, so they run.
  static void Install(const std::string& dataPath, std::initializer_list<TScriptEvent> events) {
    for (const TScriptEvent event : events) WriteText(dataPath + EventFileName(event), "<?php\n");
  }

  void RunScript(const std::string& path, IScriptSession& scriptSession, bool reset) override {
    TSession& session = static_cast<TSession&>(scriptSession);
    session.PrepareScriptKeys(reset);
    session.Vars.SetBool("disconnect", false);
    const std::string file = std::filesystem::path(path).filename().string();
    for (const TScriptEvent event :
         {TScriptEvent::Connect, TScriptEvent::Command, TScriptEvent::Sender,
          TScriptEvent::Recipient, TScriptEvent::Reply, TScriptEvent::Message,
          TScriptEvent::Disconnect}) {
      if (file == EventFileName(event)) fHandler(event, session);
    }
    session.TakeBackScriptKeys();
  }

 private:
  THandler fHandler;
};
