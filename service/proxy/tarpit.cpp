/*
 * Holds connections that sessions hand over and trickles text to each, one piece per turn at
 * random intervals, until a length limit or a given reply ends it, while anything the client sends
 * is read and dropped. AddClient may run on any thread: it queues a client in fAddList under fCS
 * and wakes the loop through an eventfd. The loop thread's DoWork moves queued clients into
 * fClients, registers them with epoll under their id (events with id 0 come from the eventfd),
 * waits, and serves the entries of fDue whose time has come. fServed plus the queued clients is
 * the count checked against maxConnections.
 */
#include "service/proxy/tarpit.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "common/log_sink.h"
#include "common/text_util.h"
#include "service/config/cv_config.h"

namespace {

// Also caps the wait when the next turn is further off; a new client or Stop ends the wait earlier
// through the eventfd.
constexpr int kMaxWaitMs = 1000;              // longest epoll wait without anything due
constexpr size_t kDrainPerEvent = 64 * 1024;  // bytes read from one client per readiness
constexpr size_t kMaxReply = 512;             // a session's reply is cut here
constexpr int kEventsPerWait = 256;

// Reads 16-bit units in the chosen byte order, and an odd last byte is ignored; a high surrogate
// followed by a low one becomes one code point, e.g. D83D DE00 gives 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size() / 2);
  const auto unit = [&](size_t i) -> uint32_t {
    const auto hi = static_cast<unsigned char>(bytes[bigEndian ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(bytes[bigEndian ? i + 1 : i]);
    return (uint32_t{hi} << 8) | lo;
  };
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t cp = unit(i);
    // i + 3 < size makes sure the second unit is complete before it is read.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size()) {
      const uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone surrogate
    AppendUtf8(out, cp);
  }
  return out;
}

// The file's text as UTF-8, by its byte-order mark.
std::string DecodeText(std::string bytes) {
  // Without a byte-order mark the bytes are returned as they are.
  if (bytes.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  if (bytes.starts_with("\xFF\xFE")) return Utf16ToUtf8(std::string_view(bytes).substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return Utf16ToUtf8(std::string_view(bytes).substr(2), true);
  return bytes;
}

// Line breaks inside the text would end the reply line early.
bool IsSeparator(char c) {
  // Shuffled treats every such byte as a word gap, so its output has single spaces and no control
  // bytes.
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

// Reads errno when called, so it must come straight after the call that failed.
std::string WaitError(const char* what) {
  return std::string("Tarpit: ") + what + ": " + std::system_category().message(errno);
}

}  // namespace

TTarpitSettings TTarpitSettings::FromConfig(const TCVConfig& config) {
  TTarpitSettings settings;
  settings.lineLength = config.TarpitLineLength;
  settings.maxLength = config.TarpitMaxLength;
  settings.maxConnections = config.TarpitMaxConnections;
  return settings;
}

// The trailing space keeps the last and first words apart when Feed wraps pos back to the start.
std::string TTarpitThr::BuiltInText() {
  return "Thank you for your patience. Your message is important to us and will be processed "
         "in the order in which it was received. All of our agents are busy at the moment, "
         "please stay on the line. The mail system is checking the message for delivery "
         "and will answer as soon as the queue allows it. ";
}

// Splits on separators, shuffles the words and joins them with one space after each, the last
// included; text with no words gives "".
std::string TTarpitThr::Shuffled(std::string_view text, std::mt19937& random) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsSeparator(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  std::shuffle(words.begin(), words.end(), random);
  std::string out;
  for (const std::string_view word : words) out.append(word).append(1, ' ');
  return out;
}

// Never returns empty: a file that cannot be read or holds no words is logged and replaced by the
// shuffled built-in text.
std::string TTarpitThr::LoadText(const std::string& path) {
  std::mt19937 random{std::random_device{}()};
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) {
    std::ostringstream bytes;
    bytes << in.rdbuf();
    text = Shuffled(DecodeText(bytes.str()), random);
  }
  if (text.empty()) {
    LogError("Tarpit: '" + path + (in ? "' holds no text" : "' cannot be read") +
             ", the built-in text is used");
    text = Shuffled(BuiltInText(), random);
  }
  return text;
}

// fRandom is used in AddClient under fCS and fPauseRandom only by the loop thread, so the two
// threads never share one generator. Id 0 on the eventfd marks wake-ups in DoWork.
TTarpitThr::TTarpitThr(std::string text, TTarpitSettings settings)
    : TSimpleThr(0),
      fText(text.empty() ? BuiltInText() : std::move(text)),
      fSettings(std::move(settings)),
      fRandom(std::random_device{}()),
      fPauseRandom(std::random_device{}()) {
  fEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  fWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fEpoll < 0 || fWake < 0) throw std::system_error(errno, std::system_category(), "tarpit");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(fEpoll, EPOLL_CTL_ADD, fWake, &ev);
}

// The thread is stopped first so the loop no longer uses the descriptors; clients are closed
// before the epoll descriptor.
TTarpitThr::~TTarpitThr() {
  StopAndWait();
  fClients.clear();
  fAddList.clear();
  if (fWake >= 0) ::close(fWake);
  if (fEpoll >= 0) ::close(fEpoll);
}

void TTarpitThr::Stop() {
  TSimpleThr::Stop();
  WakeLoop();
}

// Any positive counter makes the eventfd readable; a failed write is ignored, since a counter
// already pending wakes the loop anyway.
void TTarpitThr::WakeLoop() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fWake, &one, sizeof one);
}

// Returns false when the connection is refused: the loop is stopping, the stopping callback says
// so, or the held count is over maxConnections.
bool TTarpitThr::AddClient(TDetachedConn conn, bool atConnect, const std::string& reply) {
  if (conn.Fd() < 0) return false;
  {
    std::lock_guard guard(fCS);
    const bool stopping = Terminated() || (fSettings.stopping && fSettings.stopping());
    const int held = fServed.load() + static_cast<int>(fAddList.size());
    if (stopping || fSettings.maxConnections < held) return false;  // `conn` closes here
    TClient client;
    client.conn = std::move(conn);
    client.atConnect = atConnect;
    if (!fText.empty()) {
      // The start lies in the text's first half, e.g. 0 to 499 for 1000 bytes, moved past spaces
      // so output does not open with one; the modulo wraps a start that ran off the end.
      std::uniform_int_distribution<size_t> half(0, std::max<size_t>(fText.size() / 2, 1) - 1);
      size_t pos = half(fRandom);
      while (pos < fText.size() && fText[pos] == ' ') ++pos;
      client.pos = static_cast<uint32_t>(pos % fText.size());
    }
    // A reply is cut to kMaxReply bytes and its trailing separators removed before CR LF is added;
    // a reply of separators only leaves client.reply empty, so that client gets the text instead.
    if (!reply.empty()) {
      std::string_view text(reply);
      text = text.substr(0, kMaxReply);
      while (!text.empty() && IsSeparator(text.back())) text.remove_suffix(1);
      if (!text.empty()) client.reply.assign(text).append("\r\n");
    }
    fAddList.push_back(std::move(client));
  }
  WakeLoop();
  return true;
}

int TTarpitThr::Connections() const {
  std::lock_guard guard(fCS);
  return fServed.load() + static_cast<int>(fAddList.size());
}

// Uniform in [minPause, maxPause]; a maxPause below minPause gives exactly minPause.
std::chrono::milliseconds TTarpitThr::Pause() {
  const auto low = fSettings.minPause.count();
  const auto high = std::max(low, fSettings.maxPause.count());
  return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(low, high)(fPauseRandom));
}

// Earlier fDue entries of this client stay queued; ServeDue skips them because their time no
// longer equals client.due.
void TTarpitThr::Schedule(uint64_t id, TClient& client, TClock::time_point now) {
  client.lastSent = now;
  client.due = now + Pause();
  fDue.push({client.due, id});
}

// A client epoll refuses is counted back out of fServed and closed when `added` is destroyed.
void TTarpitThr::TakeAdded() {
  std::vector<TClient> added;
  {
    std::lock_guard guard(fCS);
    added.swap(fAddList);
    // Counted as served before the lock is left, so the limit never sees a
    // client in neither list.
    fServed += static_cast<int>(added.size());
  }
  const auto now = TClock::now();
  for (TClient& client : added) {
    const uint64_t id = fNextId++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    if (::epoll_ctl(fEpoll, EPOLL_CTL_ADD, client.conn.Fd(), &ev) != 0) {
      LogError(WaitError("epoll_ctl"));
      --fServed;
      continue;  // closed with `added`
    }
    auto [it, inserted] = fClients.emplace(id, std::move(client));
    Schedule(id, it->second, now);
  }
}

// Rounded up so the wait does not end just before the turn is due, e.g. 0.3 ms left waits 1 ms.
int TTarpitThr::WaitMs() const {
  if (fDue.empty()) return kMaxWaitMs;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(fDue.top().at - TClock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, kMaxWaitMs));
}

// Reading the eventfd resets its counter so the next wait blocks again.
void TTarpitThr::DoWork() {
  TakeAdded();
  std::array<epoll_event, kEventsPerWait> events{};
  const int n = ::epoll_wait(fEpoll, events.data(), kEventsPerWait, WaitMs());
  if (n < 0 && errno != EINTR) LogError(WaitError("epoll_wait"));
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t r = ::read(fWake, &count, sizeof count);
      continue;
    }
    OnEvent(events[i].data.u64, events[i].events);
  }
  if (Terminated()) return;
  ServeDue();
}

// Input is read and dropped, at most kDrainPerEvent bytes per event; epoll reports the client
// again while more waits.
void TTarpitThr::OnEvent(uint64_t id, uint32_t events) {
  const auto it = fClients.find(id);
  if (it == fClients.end()) return;
  if ((events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0) {
    Drop(id);
    return;
  }
  if ((events & EPOLLIN) != 0 &&
      it->second.conn.Drain(kDrainPerEvent) == TDetachedConn::TIo::Failed) {
    Drop(id);
  }
}

// Removed from epoll before erasing, since erasing closes the descriptor.
void TTarpitThr::Drop(uint64_t id) {
  const auto it = fClients.find(id);
  if (it == fClients.end()) return;
  ::epoll_ctl(fEpoll, EPOLL_CTL_DEL, it->second.conn.Fd(), nullptr);
  fClients.erase(it);  // closes the connection
  --fServed;
}

void TTarpitThr::ServeDue() {
  const auto now = TClock::now();
  while (!fDue.empty() && fDue.top().at <= now) {
    const TDue due = fDue.top();
    fDue.pop();
    const auto it = fClients.find(due.id);
    if (it == fClients.end() || it->second.due != due.at) continue;  // dropped meanwhile
    TClient& client = it->second;
    // fWastedMs adds up the time each client was kept waiting since its previous piece.
    fWastedMs +=
        std::chrono::duration_cast<std::chrono::milliseconds>(now - client.lastSent).count();
    if (Feed(client) != TStep::Going) {
      Drop(due.id);
    } else {
      Schedule(due.id, client, now);
    }
  }
}

// A turn sends the first that applies: an owed line feed, the next reply byte, the next byte of
// the "220-" or "250-" prefix (linePos counts from 1), or the next text byte. A client with a
// reply gets only that reply and is dropped after its last byte.
TTarpitThr::TStep TTarpitThr::Feed(TClient& client) {
  // What goes out this turn; the client's state moves on only once it went.
  std::string_view piece;
  char one = 0;
  bool lineBreak = false;
  if (client.lfOwed) {
    piece = "\n";
  } else if (!client.reply.empty()) {
    one = client.reply[client.linePos - 1];
    piece = std::string_view(&one, 1);
  } else if (client.linePos <= 4) {
    one = (client.atConnect ? "220-" : "250-")[client.linePos - 1];
    piece = std::string_view(&one, 1);
  } else {
    if (client.pos >= fText.size()) client.pos = 0;
    // A space becomes CR LF once the line is long enough, e.g. with lineLength 80 at the first
    // space from linePos 71 on.
    lineBreak = fText[client.pos] == ' ' &&
                static_cast<int64_t>(client.linePos) > int64_t{fSettings.lineLength} - 10;
    one = fText[client.pos];
    piece = lineBreak ? std::string_view("\r\n") : std::string_view(&one, 1);
  }
  size_t sent = 0;
  switch (client.conn.Send(piece, sent)) {
    case TDetachedConn::TIo::Failed:
      return TStep::Dropped;
    case TDetachedConn::TIo::Later:
      return TStep::Going;  // the client reads nothing: the same piece next turn
    case TDetachedConn::TIo::Done:
      break;
  }
  if (client.lfOwed) {
    client.lfOwed = false;
  } else if (!client.reply.empty()) {
    if (++client.linePos > client.reply.size()) return TStep::Finished;
  } else if (client.linePos <= 4) {
    ++client.linePos;
    ++client.sent;
  } else if (lineBreak) {
    // When only the CR went out, the LF is sent alone next turn.
    client.lfOwed = sent < 2;
    client.linePos = 1;
    client.sent += 2;
    ++client.pos;
  } else {
    ++client.linePos;
    ++client.sent;
    ++client.pos;
  }
  // Counts bytes sent, prefix and line breaks included; it is not checked while a line feed is
  // owed, so a session never ends on a bare CR.
  if (client.reply.empty() && !client.lfOwed &&
      static_cast<int64_t>(client.sent) >= fSettings.maxLength) {
    return TStep::Finished;
  }
  return TStep::Going;
}

// Queued clients are cleared under fCS, closing their connections, since AddClient may still add
// to fAddList.
void TTarpitThr::DoEnd() {
  for (auto& [id, client] : fClients) ::epoll_ctl(fEpoll, EPOLL_CTL_DEL, client.conn.Fd(), nullptr);
  fClients.clear();
  fDue = {};
  fServed = 0;
  std::lock_guard guard(fCS);
  fAddList.clear();
}

// Raises the soft limit to the hard limit and returns the limit in force: the old soft limit when
// raising fails, 0 when it cannot be read.
uint64_t RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      LogWarning("Can't raise the open-files limit above " + std::to_string(before));
      return before;
    }
  }
  return limit.rlim_cur;
}
