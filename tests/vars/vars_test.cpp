/*
 * Pins the behaviour of a case-insensitive variable store. Reads of missing names create string
 * variables with zeroed fields, and each getter returns its own field regardless of the current
 * type. Names fold ASCII letters only and keep their first spelling. AsArray and GetAllStrings
 * list names or values in case-folded order. The lock tests check that a synchronised store
 * excludes other threads and nests on one thread, and that locking is a no-op when the store is
 * unsynchronised.
 */
#include "service/vars/vars.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Script hosts exchange types as these numbers.
static_assert(vtString == 0 && vtInt == 1 && vtBool == 2 && vtDouble == 3);

std::vector<std::string> Names(const TVars& vars) {
  std::vector<std::string> names;
  // Collects names in the store's own iteration order, which the tests expect to be case-folded.
  vars.ForEach([&](const std::string& name, const TVarRec&) { names.push_back(name); });
  return names;
}

TEST(TVarsTest, ReadingAMissingVariableCreatesItWithDefaults) {
  const std::vector<std::pair<const char*, std::function<void(TVars&)>>> readers = {
      {"GetBool", [](TVars& v) { EXPECT_FALSE(v.GetBool("x")); }},
      {"GetInt", [](TVars& v) { EXPECT_EQ(v.GetInt("x"), 0); }},
      {"GetDouble", [](TVars& v) { EXPECT_EQ(v.GetDouble("x"), 0.0); }},
      {"GetStr", [](TVars& v) { EXPECT_EQ(v.GetStr("x"), ""); }},
  };
  for (const auto& [what, read] : readers) {
    SCOPED_TRACE(what);
    TVars vars;
    EXPECT_FALSE(vars.HasVar("x"));  // asking does not create
    read(vars);
    EXPECT_TRUE(vars.HasVar("x"));
    const TVarRec& rec = vars.FindRec("x");
    EXPECT_EQ(rec.type_, vtString);
    EXPECT_EQ(rec.val_s, "");
    EXPECT_EQ(rec.val_i, 0);
    EXPECT_FALSE(rec.val_b);
    EXPECT_EQ(rec.val_d, 0.0);
  }
}

TEST(TVarsTest, GettersReturnTheirOwnFieldWhateverTheType) {
  TVars vars;
  vars.SetInt("n", 5);
  EXPECT_EQ(vars.GetStr("n"), "");  // never converted to "5"
  EXPECT_FALSE(vars.GetBool("n"));

  vars.SetStr("v", "x");
  // Each setter writes its own field and the type tag, so all four values coexist and the last
  // setter picks the type.
  vars.SetInt("v", 5);
  vars.SetBool("v", true);
  vars.SetDouble("v", 2.5);
  const TVarRec& rec = vars.FindRec("v");
  EXPECT_EQ(rec.type_, vtDouble);
  EXPECT_EQ(vars.GetStr("v"), "x");
  EXPECT_EQ(vars.GetInt("v"), 5);
  EXPECT_TRUE(vars.GetBool("v"));
  EXPECT_EQ(vars.GetDouble("v"), 2.5);

  // An empty string still switches the type to string, leaving the int field at 5.
  vars.SetStr("v", "");
  EXPECT_EQ(vars.FindRec("v").type_, vtString);
  EXPECT_EQ(vars.GetInt("v"), 5);
}

TEST(TVarsTest, NamesIgnoreAsciiCaseAndKeepTheFirstSpelling) {
  TVars vars;
  vars.SetInt("Reply", 250);
  // The second spelling updates the value, but the stored name stays "Reply".
  vars.SetInt("REPLY", 550);
  EXPECT_EQ(vars.GetInt("reply"), 550);
  EXPECT_TRUE(vars.HasVar("rEpLy"));
  EXPECT_EQ(Names(vars), std::vector<std::string>{"Reply"});

  // Order is by case-folded name, not by byte value ('B' < 'a' in ASCII).
  vars.SetBool("beta", true);
  vars.SetBool("Alpha", true);
  vars.SetBool("charlie", true);
  // Folded, "reply" sorts after "charlie", though by byte value 'R' is below every lowercase
  // letter.
  EXPECT_EQ(Names(vars), (std::vector<std::string>{"Alpha", "beta", "charlie", "Reply"}));

  // Only ASCII letters fold; other bytes must match exactly.
  vars.SetStr("\xc3\x89t\xc3\xa9", "x");
  // Non-ASCII bytes compare exactly: a name differing only in its second byte misses, while
  // upper-casing the ASCII t still matches.
  EXPECT_FALSE(vars.HasVar("\xc3\xa9t\xc3\xa9"));
  EXPECT_TRUE(vars.HasVar("\xc3\x89T\xc3\xa9"));
  EXPECT_FALSE(vars.HasVar("Reply_"));
  EXPECT_FALSE(vars.HasVar("Repl"));
}

TEST(TVarsTest, DeleteByNameForgetsTheValue) {
  TVars vars;
  vars.SetStr("Disconnect", "bye");
  vars.SetStr("other", "kept");
  vars.DeleteByName("DISCONNECT");
  EXPECT_FALSE(vars.HasVar("disconnect"));
  // Reading after delete creates a new empty record, so the old value does not come back.
  EXPECT_EQ(vars.GetStr("Disconnect"), "");  // recreated fresh
  vars.DeleteByName("never-there");
  EXPECT_EQ(vars.GetStr("other"), "kept");
}

TEST(TVarsTest, AsArrayListsSetVariablesByCurrentType) {
  // A variable is listed when its current type is bool and true, or int and non-zero; names are
  // wrapped in the quote and joined by commas in folded order.
  const struct {
    const char* what;
    std::function<void(TVars&)> setup;
    const char* quoted;    // quote "\""
    const char* unquoted;  // quote ""
  } cases[] = {
      {"empty store", [](TVars&) {}, "", ""},
      {"flags",
       [](TVars& v) {
         v.SetBool("SPAM", true);
         v.SetBool("BLOCKED", false);
         v.SetStr("note", "");
       },
       "\"SPAM\"", "SPAM"},
      {"doubles never count",
       [](TVars& v) {
         v.SetDouble("score", 7.5);
         v.SetDouble("zero", 0.0);
       },
       "", ""},
      {"integers count when non-zero",
       [](TVars& v) {
         v.SetInt("hits", 3);
         v.SetInt("misses", 0);
         v.SetInt("debt", -1);
       },
       "\"debt\",\"hits\"", "debt,hits"},
      {"only the current type decides",
       [](TVars& v) {
         v.SetStr("a", "text");
         v.SetDouble("a", 1.0);  // string still stored, but a double now
         // b was true but is now int 0, so it drops out; d was int 9 but is now a string, so it
         // drops too.
         v.SetBool("b", true);
         v.SetInt("b", 0);
         v.SetInt("c", 0);
         v.SetBool("c", true);
         v.SetInt("d", 9);
         v.SetStr("d", "");
       },
       "\"c\"", "c"},
      {"mixed, in case-folded name order",
       [](TVars& v) {
         v.SetStr("zeta", "z");
         v.SetBool("Beta", true);
         v.SetInt("alpha", 1);
         v.SetDouble("gamma", 3.0);
         // delta is created by the read as an empty string, so it is not listed.
         v.GetBool("delta");  // created by reading, never set
       },
       "\"alpha\",\"Beta\",\"zeta\"", "alpha,Beta,zeta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TVars vars;
    c.setup(vars);
    EXPECT_EQ(vars.AsArray("\""), c.quoted);
    EXPECT_EQ(vars.AsArray(""), c.unquoted);
  }

  TVars vars;
  vars.SetBool("x", true);
  vars.SetBool("y", true);
  // The quote is used as given on both sides of each name, even when longer than one character.
  EXPECT_EQ(vars.AsArray("''"), "''x'',''y''");
}

TEST(TVarsTest, GetAllStringsTakesEveryNonEmptyStringInNameOrder) {
  TVars vars;
  vars.SetStr("zeta", "z");
  vars.SetStr("Alpha", "a");
  vars.SetStr("beta", "b");
  vars.SetInt("beta", 3);  // no longer a string, but its string is still there
  vars.SetStr("gamma", "");
  vars.SetBool("delta", true);
  // Non-empty string fields are joined whatever the current type, in folded order: Alpha, beta,
  // zeta give a,b,z.
  EXPECT_EQ(vars.GetAllStrings(), "a,b,z");

  EXPECT_EQ(TVars().GetAllStrings(), "");
}

TEST(TVarsTest, IterationAndClear) {
  TVars vars;
  vars.SetInt("b", 2);
  vars.SetStr("A", "one");
  std::vector<std::pair<std::string, TVarType>> seen;
  // Iteration yields name and record in folded order, so A comes before b.
  for (const auto& [name, rec] : vars) seen.emplace_back(name, rec.type_);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, TVarType>>{{"A", vtString}, {"b", vtInt}}));

  vars.Clear();
  EXPECT_EQ(vars.Count(), 0u);
  EXPECT_FALSE(vars.HasVar("A"));
}

// Runs Lock/Unlock of `store` on another thread. True if that got through
// within `limit`; otherwise the thread is left behind, blocked, owning
// everything it touches, so a broken lock fails the test instead of hanging it.
bool OtherThreadGetsLock(const std::shared_ptr<TVars>& store,
                         std::chrono::milliseconds limit = 2s) {
  // done lives on the heap because a detached thread may set it after this function returns.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread other([store, done] {
    store->Lock();
    store->Unlock();
    *done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!*done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (*done) {
    other.join();
    return true;
  }
  // Detaching lets the test fail instead of hanging; the thread keeps its own references to the
  // store and the flag.
  other.detach();
  return false;
}

TEST(TVarsLockTest, SynchronisedStoreExcludesOtherThreads) {
  TVars store(true);
  EXPECT_TRUE(store.IsSynchronised());
  std::atomic<bool> started{false};
  std::atomic<bool> acquired{false};
  store.Lock();
  std::thread other([&] {
    started = true;
    // Blocks in the guard's constructor while the main thread holds the store's lock.
    TVarsLock guard(store);
    acquired = true;
  });
  while (!started) std::this_thread::yield();
  // A lock that does nothing lets the other thread through in microseconds.
  for (int i = 0; i < 5 && !acquired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(acquired);
  store.Unlock();
  other.join();
  EXPECT_TRUE(acquired);
}

TEST(TVarsLockTest, GuardsNestOnOneThreadAndReleaseFully) {
  auto store = std::make_shared<TVars>(true);
  {
    TVarsLock outer(*store);
    TVarsLock inner(*store);  // a script callback may lock again
    store->SetInt("n", 1);
  }
  // A count left behind by the nested guards would make the other thread time out here.
  EXPECT_TRUE(OtherThreadGetsLock(store));
}

TEST(TVarsLockTest, UnsynchronisedStoreLockIsANoOp) {
  auto store = std::make_shared<TVars>();
  EXPECT_FALSE(store->IsSynchronised());
  store->Lock();
  store->Lock();
  // Another thread gets through while two Locks are held, so these calls take no lock.
  EXPECT_TRUE(OtherThreadGetsLock(store));
  store->Unlock();
  store->Unlock();
  TVarsLock guard(*store);
}

TEST(TVarsLockTest, WholeWalksUnderTheLockDoNotLoseUpdates) {
  TVars store(true);
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      const std::string own = "thread" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        TVarsLock guard(store);
        // Read and write form one step under the guard; otherwise two threads could read the same
        // count and lose an increment.
        store.SetInt("counter", store.GetInt("counter") + 1);
        store.SetBool(own, true);  // inserts alongside readers of the map
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.GetInt("counter"), kThreads * kRounds);
  // Each thread name appears once however often it was set, in folded order after counter.
  EXPECT_EQ(store.AsArray(""), "counter,thread0,thread1,thread2,thread3");
}

}  // namespace
