// The tarpit: client connections of sessions that the scripts condemned are
// handed over here when their session ends, and kept busy for a long time at
// almost no cost. Each client is fed an endless-looking multi-line reply
// ("220-" lines at the connection stage, "250-" lines later) made of the
// shuffled words of the tarpit text, one character every few seconds, until
// the length limit is reached; a client whose session left a reply gets that
// reply at the same pace instead. Then the connection is closed.
//
// One thread and one epoll set hold every client. Clients are kept in order
// of their next due time, so a round touches only those that are due; sends
// never wait (MSG_NOSIGNAL, a full window just skips a turn); whatever a
// client sends is read and thrown away, and a hang-up is seen at once and the
// client dropped. Only the descriptor is kept (with its TLS session for a
// client of a secure listener: the text goes through TLS). Times are taken on
// the steady clock.
//
// Threads: AddClient, Connections and WastedTimeSec may be called from any
// thread; clients move to the tarpit thread through a locked hand-over list.
// Stopping the thread closes every client, served and pending.
// Errors: a client whose connection fails is dropped; nothing is thrown to
// the caller of AddClient.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/net/socket.h"
#include "service/threads/simple_thread.h"

class TCVConfig;

struct TTarpitSettings {
  int lineLength = 64;       // a line breaks at the first space past lineLength - 10
  int maxLength = 1000;      // characters of text (prefixes and line breaks count) per client
  int maxConnections = 500;  // a hand-over is refused when this is below the clients held
  std::chrono::milliseconds minPause{3000}, maxPause{7999};  // wait before each character
  // True while the service stops: hand-overs are refused then.
  std::function<bool()> stopping;

  static TTarpitSettings FromConfig(const TCVConfig& config);
};

class TTarpitThr : public TSimpleThr {
 public:
  // The file name looked for in the configuration folder.
  static constexpr const char* kTextFile = "tarpit_data.txt";

  // `text` is what Shuffled() or LoadText() made: words joined by single
  // spaces, ending with a space.
  TTarpitThr(std::string text, TTarpitSettings settings);
  ~TTarpitThr() override;

  // Reads the file (a byte-order mark is honoured: UTF-8, UTF-16 LE or BE;
  // UTF-8 otherwise) and returns its words shuffled. A file that is missing or
  // holds no word is logged as an error and the built-in text is used.
  static std::string LoadText(const std::string& path);
  // The words of `text` (split at white space and control characters) in a
  // random order, joined by single spaces, with a space at the end.
  static std::string Shuffled(std::string_view text, std::mt19937& random);
  static std::string BuiltInText();

  // Takes over a client connection. `atConnect`: the client has not been
  // greeted yet ("220-" lines, else "250-"); a non-empty `reply` is trickled
  // instead of the text, then the client is closed. False (the connection
  // closed) when the service stops or the limit is reached.
  bool AddClient(TDetachedConn conn, bool atConnect, const std::string& reply);
  // Clients held: served and handed over but not yet served.
  int Connections() const;
  int64_t WastedTimeSec() const { return fWastedMs.load() / 1000; }

  void Stop() override;

 protected:
  void DoStart() override {}
  void DoWork() override;
  void DoEnd() override;

 private:
  using TClock = std::chrono::steady_clock;

  struct TClient {
    TDetachedConn conn;
    std::string reply;  // reply mode when not empty (ends with CR LF)
    TClock::time_point lastSent, due;
    uint32_t pos = 0;      // next character of the text
    uint32_t sent = 0;     // characters sent in text mode
    uint32_t linePos = 1;  // position within the line (prefix or reply), from 1
    bool atConnect = false;
    bool lfOwed = false;  // a line break went out as CR only
  };
  struct TDue {
    TClock::time_point at;
    uint64_t id;
    bool operator>(const TDue& other) const { return at > other.at; }
  };
  enum class TStep { Going, Finished, Dropped };

  void TakeAdded();
  void Schedule(uint64_t id, TClient& client, TClock::time_point now);
  void ServeDue();
  TStep Feed(TClient& client);
  void OnEvent(uint64_t id, uint32_t events);
  void Drop(uint64_t id);
  int WaitMs() const;
  std::chrono::milliseconds Pause();
  void WakeLoop();

  const std::string fText;
  const TTarpitSettings fSettings;
  int fEpoll = -1;
  int fWake = -1;  // eventfd: new clients, stop

  mutable std::mutex fCS;  // guards fAddList and fRandom
  std::vector<TClient> fAddList;
  std::mt19937 fRandom;

  // The tarpit thread's own.
  std::unordered_map<uint64_t, TClient> fClients;
  std::priority_queue<TDue, std::vector<TDue>, std::greater<>> fDue;
  uint64_t fNextId = 1;  // 0 is the wake-up descriptor
  std::mt19937 fPauseRandom;

  std::atomic<int> fServed{0};
  std::atomic<int64_t> fWastedMs{0};
};

// Raises the process's open-files soft limit to its hard limit, so that the
// tarpit can hold more clients than the usual 1,024 descriptors allow.
// Returns the soft limit now in force (0 when it cannot be read).
uint64_t RaiseOpenFilesLimit();
