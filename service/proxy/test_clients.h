// The table of the gateway's own test connections, indexed by the local port
// of the connection the gateway opened to itself; each entry holds the client
// address (host byte order) the test pretends to come from, 0 = none. The
// test-mail sender fills an entry before connecting; the session that accepts
// the connection takes it (and clears it). Lock-free; safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

class TTestClients {
 public:
  static void Set(uint16_t localPort, uint32_t address) { Table()[localPort].store(address); }
  // Returns the entry and clears it.
  static uint32_t Take(uint16_t localPort) { return Table()[localPort].exchange(0); }
  // Clears the entry only while it still holds `address`, so an owner that
  // ends late never removes an entry a newer connection from that port made.
  static void Release(uint16_t localPort, uint32_t address) {
    Table()[localPort].compare_exchange_strong(address, 0);
  }

 private:
  static std::array<std::atomic<uint32_t>, 65536>& Table() {
    static std::array<std::atomic<uint32_t>, 65536> table{};
    return table;
  }
};
