// Holding many loopback clients: the tarpit thread against a bare epoll loop
// that sends the same characters at the same pace. Prints, for each, the
// resident memory added per held client and the CPU used while holding them,
// as a percentage of one core. A plain program (own main): a figure, not a
// timed test. CORVANE_BENCH_CLIENTS (5000) and CORVANE_BENCH_SECONDS (60)
// change the load.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/net/socket.h"
#include "service/proxy/tarpit.h"

namespace {

using TClock = std::chrono::steady_clock;

// Falls back only when the variable is unset or empty; any other text goes through atoi, so a
// value such as "abc" yields 0 rather than the fallback.
int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// Reads the second field of /proc/self/statm, the resident page count, and scales it by the page
// size: 1000 pages of 4096 bytes give 1000 * 4 = 4000 KB. Gives 0 when the file cannot be opened
// or parsed.
long RssKb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// User plus system time of the whole process, so the holder thread, this thread and any other
// thread all count toward the figure.
double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Connected loopback pairs: the clients' ends (never read: the few bytes
// a client gets in a minute fit its receive buffer) and the held ends.
struct TPairs {
  // Index i of clients and of held are the two ends of one connection until Measure hands the held
  // ends away.
  std::vector<int> clients, held;
  ~TPairs() {
    for (const int fd : clients) ::close(fd);
    for (const int fd : held) ::close(fd);
  }
};

// Connects and accepts one client at a time, so at most one connection waits in the listen
// backlog. On failure it returns false, and descriptors already stored in pairs are closed by the
// TPairs destructor.
bool MakePairs(int count, TPairs& pairs) {
  TTcpSocket listen;
  if (!listen.Bind("127.0.0.1", 0) || !listen.Listen(1024)) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listen.LocalPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      std::perror("connect");
      if (fd >= 0) ::close(fd);
      return false;
    }
    pairs.clients.push_back(fd);
    const int held = listen.Accept(2000);
    if (held < 0) return false;
    pairs.held.push_back(held);
  }
  return true;
}

struct TFigures {
  double kbPerClient = 0, cpuPercent = 0;
};

// Hands the held ends to `take`, lets `wait` confirm they are held, then
// measures for `seconds`.
TFigures Measure(TPairs& pairs, const std::function<void(int fd)>& take,
                 const std::function<bool()>& allHeld, int seconds) {
  // Taken before any handoff, so the growth includes everything the holder allocates for its
  // clients.
  const long before = RssKb();
  for (const int fd : pairs.held) take(fd);
  // The held descriptors now belong to the holder; clearing them keeps ~TPairs from closing them a
  // second time.
  pairs.held.clear();
  while (!allHeld()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A half-second pause after the last client is held, so registration work mostly falls outside
  // the CPU window.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu0 = CpuSeconds();
  const auto t0 = TClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(TClock::now() - t0).count();
  const long after = RssKb();
  TFigures figures;
  // For example, RSS growing by 10,000 KB across 5000 clients gives 2.0 KB per client.
  figures.kbPerClient =
      static_cast<double>(after - before) / static_cast<double>(pairs.clients.size());
  // For example, 0.6 s of CPU over a 60 s window gives 1.0, a percentage of one core.
  figures.cpuPercent = 100.0 * cpu / wall;
  return figures;
}

// The bare loop: one epoll set, a due-time heap, one character per due client.
class TBareLoop {
 public:
  // fText and fEpoll are declared ahead of fThread, so they are set before Run starts reading
  // them.
  explicit TBareLoop(std::string text) : fText(std::move(text)), fEpoll(::epoll_create1(0)) {
    fThread = std::thread([this] { Run(); });
  }
  // Stops and joins the thread before closing descriptors, because Run still uses fClients and
  // fEpoll until it returns.
  ~TBareLoop() {
    fStop = true;
    fThread.join();
    for (const TClient& client : fClients) ::close(client.fd);
    ::close(fEpoll);
  }
  // Only queues the descriptor; Run registers it at the start of its next pass, which comes within
  // about 200 ms.
  void Take(int fd) {
    std::lock_guard guard(fLock);
    fAdded.push_back(fd);
  }
  int Held() const { return fHeld.load(); }

 private:
  struct TClient {
    int fd;
    uint32_t pos;
  };
  // With std::greater, the priority_queue keeps the earliest due time on top.
  struct TDue {
    TClock::time_point at;
    uint32_t index;
    bool operator>(const TDue& other) const { return at > other.at; }
  };

  void Run() {
    std::mt19937 random(1);
    // Pauses range from 3000 to 7999 ms, matching the "every 3-8 s" line that main prints.
    std::uniform_int_distribution<int> pause(3000, 7999);
    std::priority_queue<TDue, std::vector<TDue>, std::greater<>> due;
    epoll_event events[256];
    while (!fStop) {
      std::vector<int> added;
      {
        std::lock_guard guard(fLock);
        added.swap(fAdded);
      }
      const auto now = TClock::now();
      for (const int fd : added) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        // The epoll data is the client's index in fClients, which stays valid because fClients
        // only grows while Run is running.
        ev.data.u32 = static_cast<uint32_t>(fClients.size());
        ::epoll_ctl(fEpoll, EPOLL_CTL_ADD, fd, &ev);
        fClients.push_back({fd, 0});
        due.push({now + std::chrono::milliseconds(pause(random)), ev.data.u32});
      }
      // Published only after every new descriptor is registered and scheduled; Measure's allHeld
      // check polls this value.
      fHeld = static_cast<int>(fClients.size());
      int wait = 200;
      if (!due.empty()) {
        // Sleeps until the next due time, rounded up so a wait never ends early: 1.2 ms left gives
        // 2, an overdue client gives 0, and the 200 ms cap keeps newly taken clients and fStop
        // from waiting long.
        wait = static_cast<int>(std::clamp<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(due.top().at - TClock::now()).count(), 0,
            200));
      }
      const int n = ::epoll_wait(fEpoll, events, 256, wait);
      char sink[2048];
      // Whatever a client sends is read and discarded. When epoll_wait returns -1, n is negative
      // and this loop does not run.
      for (int i = 0; i < n; ++i) {
        [[maybe_unused]] const ssize_t r =
            ::recv(fClients[events[i].data.u32].fd, sink, sizeof sink, MSG_DONTWAIT);
      }
      const auto at = TClock::now();
      // Every client whose time has passed sends one character and is rescheduled relative to
      // `at`, so a late pass does not bunch the next sends together.
      while (!due.empty() && due.top().at <= at) {
        const uint32_t index = due.top().index;
        due.pop();
        TClient& client = fClients[index];
        ::send(client.fd, &fText[client.pos], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        client.pos = static_cast<uint32_t>((client.pos + 1) % fText.size());
        due.push({at + std::chrono::milliseconds(pause(random)), index});
      }
    }
  }

  const std::string fText;
  int fEpoll;
  std::mutex fLock;
  std::vector<int> fAdded;
  std::vector<TClient> fClients;
  std::atomic<int> fHeld{0};
  std::atomic<bool> fStop{false};
  std::thread fThread;
};

}  // namespace

int main() {
  const int clients = EnvInt("CORVANE_BENCH_CLIENTS", 5000);
  const int seconds = EnvInt("CORVANE_BENCH_SECONDS", 60);
  const uint64_t files = RaiseOpenFilesLimit();
  // Each client needs two descriptors, its own end and the held end, plus 64 to spare: 5000
  // clients need 10,064.
  if (files < static_cast<uint64_t>(clients) * 2 + 64) {
    std::printf("tarpit_bench: the open-files limit (%llu) is too low for %d clients\n",
                static_cast<unsigned long long>(files), clients);
    return 1;
  }
  std::mt19937 random(2);
  // Built once from a fixed seed, so both holders send the same text in the same order.
  const std::string text = TTarpitThr::Shuffled(TTarpitThr::BuiltInText(), random);

  TFigures tarpit, bare;
  {
    // Each run lives in its own scope, so its sockets and holder thread are gone before the second
    // run starts.
    TPairs pairs;
    if (!MakePairs(clients, pairs)) return 1;
    TTarpitSettings settings;
    // The tarpit's limits are raised so that it keeps every benchmark client.
    settings.maxConnections = clients;
    settings.maxLength = 1000000;
    TStartedThr<TTarpitThr> thr(text, settings);
    tarpit = Measure(
        pairs, [&](int fd) { thr.AddClient(TTcpSocket(fd).Detach(), true, ""); },
        [&] { return thr.Connections() == clients; }, seconds);
  }
  {
    TPairs pairs;
    if (!MakePairs(clients, pairs)) return 1;
    TBareLoop loop(text);
    bare = Measure(
        pairs, [&](int fd) { loop.Take(fd); }, [&] { return loop.Held() == clients; }, seconds);
  }
  std::printf("%d clients held for %d s, a character every 3-8 s each\n", clients, seconds);
  std::printf("%-10s %14s %12s\n", "", "RSS/client", "CPU %");
  std::printf("%-10s %11.2f KB %11.3f%%\n", "tarpit", tarpit.kbPerClient, tarpit.cpuPercent);
  std::printf("%-10s %11.2f KB %11.3f%%\n", "bare loop", bare.kbPerClient, bare.cpuPercent);
  return 0;
}
