/*
 * TBridge receives panel actions with plain arguments, checks each argument against a narrow rule,
 * and either logs and drops it through Refuse or passes it on as a signal on fEvents
 * (filterCommand, listCommand, openScreen, showTab, statsUpdated) for other panel code to act on.
 * Only ProxyOnOff and AddToList talk to the service directly, through the shared TPanelConnection
 * client, and both do nothing unless the connection is logged in.
 */
#include "panel/bridge.h"

#include <QDebug>
#include <QLocale>
#include <QMessageBox>

#include "panel/connection.h"
#include "panel/core/validators.h"
#include "panel/message_boxes.h"

namespace {

// The PanelCheck validators take std::string, so QString arguments are converted before checking.
std::string Std(const QString& s) {
  return s.toStdString();
}

// The one set of sort columns accepted for the quarantine, email and IP lists; the match is exact
// and case-sensitive, and the list is built once on first use.
bool IsSortField(const QString& field) {
  static const QStringList kFields = {"id",   "email", "str",     "reason", "expire", "dt",
                                      "from", "to",    "subject", "size",   "status"};
  return kFields.contains(field);
}

// Accepts 0 to 99999: for example 99999 passes while 100000 and -1 are refused.
bool IsSmallIndex(int value) {
  return value >= 0 && value < 100000;
}

}  // namespace

TBridge::TBridge(TPanelConnection& connection, QWidget* window, QObject* parent)
    : QObject(parent), fConnection(connection), fWindow(window) {}

// Logs at most the first 80 characters of the value and always answers false, so bool methods can
// return it directly and void methods discard it with (void).
bool TBridge::Refuse(const char* method, const QString& value) {
  qWarning().noquote() << "bridge:" << method << "ignored a bad argument:" << value.left(80);
  return false;
}

void TBridge::Init() {}

// Only 0 and 1 are accepted; a value such as 2 is logged and dropped.
void TBridge::SetConditionLogic(int value) {
  if (value != 0 && value != 1) return (void)Refuse("SetConditionLogic", QString::number(value));
  emit fEvents.filterCommand("SetConditionLogic", value, 0, {});
}

// Any nonzero isTrigger is passed on as 1.
void TBridge::EditCondition(int idx, int isTrigger) {
  if (!IsSmallIndex(idx)) return (void)Refuse("EditCondition", QString::number(idx));
  emit fEvents.filterCommand("EditCondition", idx, isTrigger ? 1 : 0, {});
}

void TBridge::EditAction(int idx, int isTrigger) {
  if (!IsSmallIndex(idx)) return (void)Refuse("EditAction", QString::number(idx));
  emit fEvents.filterCommand("EditAction", idx, isTrigger ? 1 : 0, {});
}

void TBridge::SaveParam(int idx, const QString& value) {
  // The value may be up to 65536 QString units long; a refused value is logged cut to 80
  // characters.
  if (!IsSmallIndex(idx) || value.size() > 65536) return (void)Refuse("SaveParam", value);
  emit fEvents.filterCommand("SaveParam", idx, 0, value);
}

void TBridge::SelectAccounts(const QString& id) {
  if (id != "sndr" && id != "rcpt") return (void)Refuse("SelectAccounts", id);
  emit fEvents.filterCommand("SelectAccounts", 0, 0, id);
}

void TBridge::ProxyLogs() {
  emit fEvents.showTab("Logs");
}
void TBridge::ProxyStats() {
  emit fEvents.showTab("Stats");
}
void TBridge::ProxyOptions() {
  emit fEvents.openScreen("Options", {});
}
void TBridge::ProxyIPList() {}

// Asks for confirmation first; the call has no result callback, so nothing is shown whether it
// succeeds or fails.
void TBridge::ProxyOnOff() {
  if (fConnection.State() != TPanelConnection::TState::LoggedIn) return;
  if (!ConfirmBox(fWindow,
                  "Stop all listeners? They stay stopped until the service restarts or the "
                  "options are saved with a restart.")) {
    return;
  }
  fConnection.Client().Call("/control", "stop_proxy", TRpcValue::MakeStruct());
}

// Unlike EditCondition, the flag goes in the first numeric slot and the index in the second.
void TBridge::SelectItem(int isCondition, int idx) {
  if (!IsSmallIndex(idx)) return (void)Refuse("SelectItem", QString::number(idx));
  emit fEvents.filterCommand("SelectItem", isCondition ? 1 : 0, idx, {});
}

void TBridge::GetIPList(int, const QString&, const QString&, const QString&, int) {}

void TBridge::DeleteIP(int id) {
  if (!PanelCheck::IsPositiveId(id)) return (void)Refuse("DeleteIP", QString::number(id));
  emit fEvents.listCommand("ip", "delete", id, {});
}

void TBridge::FilterIP(const QString&) {}
void TBridge::ClearIPList(int) {}
void TBridge::AddIP(int) {}
void TBridge::ProxyQuarantine() {
  emit fEvents.openScreen("Quarantine", {});
}

// Both ids must be valid, but only the message id travels with the command.
void TBridge::Unleash(const QString& sid, const QString& qid) {
  if (!PanelCheck::IsSessionId(Std(sid)) || !PanelCheck::IsMessageId(Std(qid))) {
    return (void)Refuse("Unleash", qid);
  }
  emit fEvents.listCommand("quarantine", "release", 0, qid);
}

void TBridge::GetQuarantineStatus(const QString& sid, const QString& qid) {
  if (!PanelCheck::IsSessionId(Std(sid)) || !PanelCheck::IsMessageId(Std(qid))) {
    return (void)Refuse("GetQuarantineStatus", qid);
  }
  emit fEvents.listCommand("quarantine", "status", 0, qid);
}

// Pages count from 1; there is no upper bound here.
void TBridge::SetQuarantinePage(int page) {
  if (page < 1) return (void)Refuse("SetQuarantinePage", QString::number(page));
  emit fEvents.listCommand("quarantine", "page", page, {});
}

void TBridge::DeleteQuarantineItem(int id) {
  if (!PanelCheck::IsPositiveId(id))
    return (void)Refuse("DeleteQuarantineItem", QString::number(id));
  emit fEvents.listCommand("quarantine", "delete", id, {});
}

void TBridge::SetQuarantineSort(const QString& field) {
  if (!IsSortField(field)) return (void)Refuse("SetQuarantineSort", field);
  emit fEvents.listCommand("quarantine", "sort", 0, field);
}

void TBridge::DeleteEmail(int id) {
  if (!PanelCheck::IsPositiveId(id)) return (void)Refuse("DeleteEmail", QString::number(id));
  emit fEvents.listCommand("email", "delete", id, {});
}

void TBridge::SetEmailPage(int page) {
  if (page < 1) return (void)Refuse("SetEmailPage", QString::number(page));
  emit fEvents.listCommand("email", "page", page, {});
}

void TBridge::SetEmailSort(const QString& field) {
  if (!IsSortField(field)) return (void)Refuse("SetEmailSort", field);
  emit fEvents.listCommand("email", "sort", 0, field);
}

void TBridge::SetHistoryPage(int page) {
  if (page < 1) return (void)Refuse("SetHistoryPage", QString::number(page));
  emit fEvents.listCommand("history", "page", page, {});
}

// Answers an empty string for a code that fails the check or names no known territory; the code is
// upper-cased before the lookup.
QString TBridge::GetCountryById(const QString& code) {
  if (!PanelCheck::IsCountryCode(Std(code))) return {};
  const QLocale::Territory territory = QLocale::codeToTerritory(code.toUpper());
  return territory == QLocale::AnyTerritory ? QString() : QLocale::territoryToString(territory);
}

void TBridge::GoQuarantine(const QString& qid) {
  if (!PanelCheck::IsMessageId(Std(qid))) return (void)Refuse("GoQuarantine", qid);
  emit fEvents.openScreen("Quarantine", qid);
}

// Answers false both when the id is refused and when the screen is opened.
bool TBridge::ViewLog(const QString& sid) {
  if (!PanelCheck::IsSessionId(Std(sid))) return Refuse("ViewLog", sid);
  emit fEvents.openScreen("SessionLog", sid);
  return false;
}

void TBridge::ResetQuarantine() {
  emit fEvents.listCommand("quarantine", "reset", 0, {});
}

void TBridge::ChangeApplyTo(const QString& id, const QString& mode) {
  // The mode is only limited to 16 characters; the payload joins both parts, for example "sndr"
  // and "all" give "sndr:all".
  if ((id != "sndr" && id != "rcpt") || mode.size() > 16) return (void)Refuse("ChangeApplyTo", id);
  emit fEvents.filterCommand("ChangeApplyTo", 0, 0, id + ":" + mode);
}

void TBridge::EditParam(int idx) {
  if (!IsSmallIndex(idx)) return (void)Refuse("EditParam", QString::number(idx));
  emit fEvents.filterCommand("EditParam", idx, 0, {});
}

void TBridge::HistoryResetFilter() {
  emit fEvents.listCommand("history", "reset", 0, {});
}

bool TBridge::GoHistory(const QString& sid) {
  if (!PanelCheck::IsSessionId(Std(sid))) return Refuse("GoHistory", sid);
  emit fEvents.openScreen("History", sid);
  return false;
}

// Every count must be non-negative and spam must lie within 0..100; the log line shows only the
// spam value whichever check failed.
void TBridge::UpdateStats(int connections, int sessions, int emails, int spam) {
  if (connections < 0 || sessions < 0 || emails < 0 || spam < 0 || spam > 100) {
    return (void)Refuse("UpdateStats", QString::number(spam));
  }
  emit fEvents.statsUpdated(connections, sessions, emails, spam);
}

void TBridge::SetIPPage(int page) {
  if (page < 1) return (void)Refuse("SetIPPage", QString::number(page));
  emit fEvents.listCommand("ip", "page", page, {});
}

void TBridge::EditIP(int id) {
  if (!PanelCheck::IsPositiveId(id)) return (void)Refuse("EditIP", QString::number(id));
  emit fEvents.listCommand("ip", "edit", id, {});
}

void TBridge::EditEmail(int id) {
  if (!PanelCheck::IsPositiveId(id)) return (void)Refuse("EditEmail", QString::number(id));
  emit fEvents.listCommand("email", "edit", id, {});
}

void TBridge::SetIPSort(const QString& field) {
  if (!IsSortField(field)) return (void)Refuse("SetIPSort", field);
  emit fEvents.listCommand("ip", "sort", 0, field);
}

void TBridge::ChangeListener(const QString& id) {
  // Only the length is checked; any content up to 64 characters passes.
  if (id.size() > 64) return (void)Refuse("ChangeListener", id);
  emit fEvents.filterCommand("ChangeListener", 0, 0, id);
}

bool TBridge::DownloadEmail(const QString& qid) {
  if (!PanelCheck::IsMessageId(Std(qid))) return Refuse("DownloadEmail", qid);
  emit fEvents.listCommand("quarantine", "download", 0, qid);
  return false;
}

// Answers true only when the request was sent; a refused address or a connection that is not
// logged in answers false. The entry gets an empty reason and a fixed far-future expiry.
bool TBridge::AddToList(const QString& email, bool good) {
  if (!PanelCheck::IsListAddress(Std(email)))
    return Refuse(good ? "AddGoodList" : "AddBadList", email);
  if (fConnection.State() != TPanelConnection::TState::LoggedIn) return false;
  TRpcValue params = TRpcValue::MakeStruct();
  params.Set("email", Std(email));
  params.Set("reason", "");
  params.Set("expire", "2999-01-01 01:01:01");
  params.Set("is_good", good);
  QWidget* window = fWindow;
  // The callback captures the window pointer and the flag by value rather than this; an error box
  // appears only when the failure carries a message.
  fConnection.Client().Call("/emaillist", "add_email", params, [window, good](const TRpcResult& r) {
    if (r.Ok()) {
      InfoBox(
          window,
          QString("The email has been successfully added to ") + (good ? "GOOD" : "BAD") + " list.",
          "Done");
    } else if (!r.message.isEmpty()) {
      ErrorBox(window, r.message);
    }
  });
  return true;
}

bool TBridge::AddGoodList(const QString& email) {
  return AddToList(email, true);
}
bool TBridge::AddBadList(const QString& email) {
  return AddToList(email, false);
}
