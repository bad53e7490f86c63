// "/emaillist" and "/iplist": the good and bad lists for the control panel.
//
// The paged list answers `found` and `data` = "{p:..,ptotal:..,rtotal:..,
// records:[..]}" with every record's texts page-safe. Every value reaches
// the database as a statement parameter; the sort column is one of the
// list's columns (else "id"), the order "asc" or "desc" (else "asc"). The
// e-mail filter is a literal substring; the IP filter, the range ends and
// the display text must be addresses; an expiry must be "yyyy-mm-dd" or
// "yyyy-mm-dd hh:nn:ss". A refused value answers `error` and changes
// nothing. Without a database the list answers `res` alone.
//
// Threads: the server's threads; each call borrows its own connection.
// Errors: answers only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/admin/gui_srv.h"
#include "service/storage/pg_database.h"

class TListStore;

// One page request of a list, as read from a call.
struct TListPageRequest {
  bool isGood = false;
  int64_t page = 1;
  int64_t perPage = 15;
  std::string sortBy, sortOrder;
};

// The two statements of a page: the count and the rows, with parameters.
struct TListPageQuery {
  std::string countSql, rowsSql;
  TPGParams countParams, rowsParams;
  int64_t page = 0, pages = 0;  // filled by the count
};

enum class TListKind { Email, IP };

// "id" unless `sortBy` is a column of the list; "ASC" unless `order` is
// "desc" in any case.
std::string ListSortColumn(TListKind kind, std::string_view sortBy);
std::string ListSortOrder(std::string_view order);
// `per_page` held within 1..500 (below 1: 15).
int64_t ListPerPage(int64_t perPage);
// The expiry as stored ("yyyy-mm-dd hh:nn:ss"), "" for none; nothing when
// `text` is neither empty nor a valid date or moment.
std::optional<std::string> ListExpiry(std::string_view text);
// Whether `text` may be an e-mail list entry: 2 to 320 bytes of printable
// text without blanks, quotes of SQL or shell, slashes or backslashes,
// holding "@" or "." and a letter or digit.
bool IsListEntryText(std::string_view text);
// Whether `text` may be an IP entry's display text: 1 to 32 of digits,
// ".", "-", "/", "*" and blanks, with a digit.
bool IsIpDisplayText(std::string_view text);

// The paged list text of one list at time `now` ("yyyy-mm-dd hh:nn:ss");
// `filterSql` is "" or a condition, on $3 when `filterParam` is given. Nothing when
// the count fails. `found` gets the number of matching rows.
std::optional<std::string> ListPage(TPGConnection& conn, TListKind kind,
                                    const TListPageRequest& request, const std::string& now,
                                    const std::string& filterSql, const TPGParam& filterParam,
                                    int64_t& found);

class TGuiEmailList : public TGuiHandlers {
 public:
  TGuiEmailList(TqelDataProvider& provider, TqelGuiSrv& srv, TCVEngine& engine)
      : TGuiHandlers(provider), fSrv(srv), fEngine(engine) {}

 protected:
  void IntroduceSelf() override;

 private:
  void GetList(const TRpcParams& p, TRpcValue& r) const;
  void AddEmail(const TRpcParams& p, TRpcValue& r) const;
  void GetEmail(const TRpcParams& p, TRpcValue& r) const;
  void UpdateEmail(const TRpcParams& p, TRpcValue& r) const;
  TListStore* Store() const;

  TqelGuiSrv& fSrv;
  TCVEngine& fEngine;
};

class TGuiIPList : public TGuiHandlers {
 public:
  TGuiIPList(TqelDataProvider& provider, TqelGuiSrv& srv, TCVEngine& engine)
      : TGuiHandlers(provider), fSrv(srv), fEngine(engine) {}

 protected:
  void IntroduceSelf() override;

 private:
  void GetList(const TRpcParams& p, TRpcValue& r) const;
  void AddIp(const TRpcParams& p, TRpcValue& r) const;
  void GetIp(const TRpcParams& p, TRpcValue& r) const;
  void UpdateIp(const TRpcParams& p, TRpcValue& r) const;
  TListStore* Store() const;

  TqelGuiSrv& fSrv;
  TCVEngine& fEngine;
};
