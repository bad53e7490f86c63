// The one object the pages reach as `external`: the 44 methods of the
// pages' interface as public slots, and nothing else public to the pages.
//
// Every slot checks its arguments before use (session and message ids, list
// ids, page numbers, sort fields, addresses); anything else is ignored with
// a line in the panel's log. Slots that belong to screens the panel hosts
// elsewhere report through the signals below, so each screen connects to
// what it handles; a slot without a receiver does nothing.
//
// Threads: UI thread only.
#pragma once

#include <QObject>
#include <QString>

class TPanelConnection;
class QWidget;

// What the bridge asks of the panel's screens (kept off the published
// object, so pages see only the methods).
class TBridgeEvents : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 signals:
  void showTab(const QString& name);
  void openScreen(const QString& name, const QString& argument);
  void statsUpdated(int connections, int sessions, int emails, int spam);
  void filterCommand(const QString& command, int first, int second, const QString& text);
  void listCommand(const QString& list, const QString& command, int number, const QString& text);
};

class TBridge : public QObject {
  Q_OBJECT
 public:
  TBridge(TPanelConnection& connection, QWidget* window, QObject* parent = nullptr);
  TBridgeEvents& Events() { return fEvents; }

 public slots:
  void Init();
  void SetConditionLogic(int value);
  void EditCondition(int idx, int isTrigger);
  void EditAction(int idx, int isTrigger);
  void SaveParam(int idx, const QString& value);
  void SelectAccounts(const QString& id);
  void ProxyLogs();
  void ProxyStats();
  void ProxyOptions();
  void ProxyIPList();
  void ProxyOnOff();
  void SelectItem(int isCondition, int idx);
  void GetIPList(int page, const QString& field, const QString& order, const QString& filter,
                 int type);
  void DeleteIP(int id);
  void FilterIP(const QString& ip);
  void ClearIPList(int type);
  void AddIP(int type);
  void ProxyQuarantine();
  void Unleash(const QString& sid, const QString& qid);
  void GetQuarantineStatus(const QString& sid, const QString& qid);
  void SetQuarantinePage(int page);
  void DeleteQuarantineItem(int id);
  void SetQuarantineSort(const QString& field);
  void DeleteEmail(int id);
  void SetEmailPage(int page);
  void SetEmailSort(const QString& field);
  void SetHistoryPage(int page);
  QString GetCountryById(const QString& code);
  void GoQuarantine(const QString& qid);
  bool ViewLog(const QString& sid);
  void ResetQuarantine();
  void ChangeApplyTo(const QString& id, const QString& mode);
  void EditParam(int idx);
  void HistoryResetFilter();
  bool GoHistory(const QString& sid);
  void UpdateStats(int connections, int sessions, int emails, int spam);
  void SetIPPage(int page);
  void EditIP(int id);
  void EditEmail(int id);
  void SetIPSort(const QString& field);
  void ChangeListener(const QString& id);
  bool DownloadEmail(const QString& qid);
  bool AddGoodList(const QString& email);
  bool AddBadList(const QString& email);

 private:
  bool Refuse(const char* method, const QString& value);
  bool AddToList(const QString& email, bool good);

  TPanelConnection& fConnection;
  QWidget* fWindow;
  TBridgeEvents fEvents;
};
