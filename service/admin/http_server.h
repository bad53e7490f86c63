// The administration server's HTTP layer (Boost.Beast over plain TCP or TLS).
//
// One thread accepts; every connection is served by a thread of its own, so a
// handler that waits on a lock or the database never delays another
// connection's poll. Bounds: at most `maxConnections` open connections (more
// are closed at once), a request header of `headerLimit` bytes (431), a body
// of `bodyLimit` bytes (413), and `idle` time per request: a connection that
// sends nothing, drips a request, or does not take its answer within that
// time is closed. A running handler has no time limit. Keep-alive as the
// client asks.
//
// Threads: `Listen`, `StopListening` and `Close` are called by the owner's
// thread; the handler is called on connection threads, concurrently.
// Errors: `Listen` throws std::runtime_error when it cannot bind or the TLS
// key does not load; broken connections are closed silently.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct THttpRequest {
  std::string method;  // "POST", "GET" ...
  std::string path;    // the target without the query
  std::string body;
  std::string peer;  // the client's address
};

struct THttpReply {
  int status = 200;
  std::string body;
  std::string contentType = "text/xml";
};

using THttpHandler = std::function<THttpReply(const THttpRequest&)>;

struct THttpServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 8888;
  bool secure = false;
  std::string certFile, keyFile;  // used when secure
  size_t maxConnections = 64;
  std::chrono::milliseconds idle{30000};
  size_t headerLimit = 16 * 1024;
  size_t bodyLimit = 16 * 1024 * 1024;
};

class THttpServer {
 public:
  THttpServer(THttpServerOptions options, THttpHandler handler);
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  void Listen();
  void StopListening();
  // Ends every open connection and waits for their threads.
  void Close();

  uint16_t Port() const { return fBoundPort.load(); }
  // SHA-256 of the served certificate as colon-separated hex pairs ("" for
  // plain HTTP), for administrators to compare with what a client shows.
  std::string CertificateFingerprint() const;
  size_t OpenConnections() const;

 private:
  struct TConn;
  struct TTls;

  void AcceptLoop();
  void ReapLoop();
  void Serve(const std::shared_ptr<TConn>& conn);
  template <class Stream>
  void ServeStream(TConn& conn, Stream& stream);
  void JoinFinished(bool all);

  THttpServerOptions fOptions;
  THttpHandler fHandler;
  std::unique_ptr<TTls> fTls;
  int fListenFd = -1;
  int fWakeFd = -1;
  std::atomic<uint16_t> fBoundPort{0};
  std::thread fAcceptThread, fReapThread;
  mutable std::mutex fLock;
  std::condition_variable fReapWake;
  bool fStopping = false;
  std::list<std::shared_ptr<TConn>> fConns;
};
