// What the scripts' list functions do, apart from the PHP glue: adding a
// list of addresses, and an address or CIDR range with its checks.
//
// Threads: any thread. Errors: a text that is not an address or range is
// reported through the result, never thrown.
#pragma once

#include <string>

#include "service/storage/list_store.h"

struct TIpAddResult {
  bool added = false;  // on the list (newly, or already)
  std::string error;   // not empty: the text is no address or range
};

// A comma-separated list; minutes <= 0 means no expiry. True when at least
// one address was added.
bool AddEmailsToList(TListStore& store, const std::string& addresses, bool isGood,
                     const std::string& reason, long minutes, bool renew);

// "a.b.c.d" or "a.b.c.d/n" (n 1..32); minutes <= 0 means no expiry.
TIpAddResult AddIpToList(TListStore& store, const std::string& text, bool isGood,
                         const std::string& reason, long minutes);
