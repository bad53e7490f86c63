// Envelope e-mail addresses: a free-form address text (a MAIL FROM or RCPT TO
// argument, a header value, a script argument) cut into local part and
// domain, written back as text, and asked whether it belongs to this host.
// TEmailList is the session's ordered recipient list.
//
// Parsing keeps only the run of user characters before the last "@" and the
// run of domain characters after it, so whatever the client sends, User and
// Domain hold no spaces, quotes, slashes, colons or control bytes (except a
// bare word without "@", which is kept as given; see SetAsText).
//
// Threads: plain values without locking; one object belongs to one thread at
// a time (a session's addresses to its session).
// Errors: parsing never fails, any byte string gives some address. IsLocal
// reads the accounts folder and answers false when it cannot. The only throws
// are TEmailList::LastAddress on an empty list and TEmailList::operator[]
// past the end (std::out_of_range).
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

class TEmailAddr {
 public:
  TEmailAddr() = default;
  explicit TEmailAddr(std::string_view aEmail) { SetAsText(aEmail); }
  static TEmailAddr Create(std::string_view aEmail) { return TEmailAddr(aEmail); }
  // The parts taken as they are: no parsing, no filtering.
  static TEmailAddr Raw(std::string_view aDomain, std::string_view aUser);

  const std::string& User() const { return fUser; }
  const std::string& Domain() const { return fDomain; }
  bool IsEmpty() const { return fIsEmpty; }

  // User + "@" + Domain, or just User when there is no domain.
  std::string AsText() const;
  // Parses an address text:
  //  1. leading white space is dropped; nothing left gives the empty address;
  //  2. if a "<" comes before the first ">", only the text after the last such
  //     "<" is kept, up to the first ">" (or the end);
  //  3. with an "@", the last one splits: User is the longest run of user
  //     characters ending at it, Domain the longest run of domain characters
  //     starting after it;
  //  4. without an "@", User is the whole remaining text, unfiltered.
  void SetAsText(std::string_view aEmail);

  // With a domain: the accounts folder `aAccPath` (TCVConfig::AccPath) holds a
  // folder of that name, compared without regard to ASCII case. Without a
  // domain: User is not empty (a bare mailbox name is one of ours).
  bool IsLocal(std::string_view aAccPath) const;

  void Clear();

  static bool IsUserChar(unsigned char c);
  static bool IsDomainChar(unsigned char c);

 private:
  std::string fUser;
  std::string fDomain;
  bool fIsEmpty = true;
};

// Ordered addresses, duplicates allowed. Adding never moves the addresses
// already in the list, so a reference from LastAddress or operator[] stays
// valid until Clear or destruction.
class TEmailList {
 public:
  TEmailAddr& AddEmail(std::string_view aEmail);
  TEmailAddr& AddRaw(std::string_view aDomain, std::string_view aUser);

  // The AsText of every address joined with aSep; empty for an empty list.
  std::string GetAsText(std::string_view aSep) const;
  std::string AsText() const { return GetAsText(","); }

  // The most recently added address; throws std::out_of_range when empty.
  const TEmailAddr& LastAddress() const;

  size_t Count() const { return fItems.size(); }
  bool Empty() const { return fItems.empty(); }
  const TEmailAddr& operator[](size_t aIndex) const { return fItems.at(aIndex); }
  void Clear() { fItems.clear(); }
  // Removes the most recently added address; nothing when empty.
  void DeleteLast() {
    if (!fItems.empty()) fItems.pop_back();
  }

  auto begin() const { return fItems.begin(); }
  auto end() const { return fItems.end(); }

 private:
  std::deque<TEmailAddr> fItems;
};
