// The panel's main window: tabs ("Dashboard", "Logs", "Stats", "Filters",
// "Local accounts"), four status fields, the menus, the mask shown while
// disconnected, the task timer of the Logs tab, and the dispatch of each
// poll answer to the dashboard page.
//
// Screens added later plug in through AddScreenTab (a tab's content),
// Bridge().Events() (what pages ask for), Connection() (calls) and
// MenuFor (a top menu by caption).
#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <memory>

#include "panel/connection.h"
#include "panel/core/gui_config.h"

class QTabWidget;
class TBridge;
class TLogsTab;
class TPanelView;
class QAction;
class QMenu;

class TMainWindow : public QMainWindow {
  Q_OBJECT
 public:
  TMainWindow(TGuiConfig& config, QWidget* parent = nullptr);
  ~TMainWindow() override;

  TPanelConnection& Connection() { return fConnection; }
  TBridge& Bridge() { return *fBridge; }
  TGuiConfig& Config() { return fConfig; }
  QTabWidget& Tabs() { return *fTabs; }
  TPanelView& Dashboard() { return *fDashboard; }
  TLogsTab& Logs() { return *fLogs; }
  QMenu* MenuFor(const QString& caption) const;
  // Replaces the placeholder of the tab with this caption.
  void AddScreenTab(const QString& caption, QWidget* content);

  // Connects with the active saved connection (asks for the password when
  // none is stored), or with the given unsaved details.
  void ConnectSaved();
  void ConnectWith(const QString& name, const TRpcTarget& target, const QString& user,
                   const QString& password);
  void ShowConnections();
  void ShowAbout();
  QString StatusField(int index) const;
  bool MaskShown() const;

 signals:
  void dashboardShowedStatus();
  void logsFilled();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void BuildMenus();
  void BuildStatusBar();
  void OnLoggedIn();
  void OnDisconnected();
  void OnPolled(const struct TRpcResult& answer);
  void OnTabChanged(int index);
  void OnTaskTimer();
  void OnNotify(const QString& id, const QString& message);
  void OnUntrusted(const QString& message, const QString& fingerprint);
  void SetConnectedMenus(bool connected);
  void UpdateServiceMenu();
  void RunService(const QString& verb);
  void OnSpinner();
  void RestoreGeometry();
  void SaveGeometry();

  TGuiConfig& fConfig;
  TPanelConnection fConnection;
  std::unique_ptr<TBridge> fBridge;
  QTabWidget* fTabs = nullptr;
  TPanelView* fDashboard = nullptr;
  TLogsTab* fLogs = nullptr;
  QLabel* fMask = nullptr;
  QLabel* fFields[4] = {};
  QTimer fTaskTimer, fSpinner;
  int fSpinnerStep = 0;
  bool fLogsInFlight = false;
  bool fSavedConnection = false;
  QString fPassword;  // the running session's password, asked once per run
  QList<QAction*> fConnectedActions;
  QAction* fAbout = nullptr;
  QAction* fServiceStart = nullptr;
  QAction* fServiceStop = nullptr;
  QAction* fServiceRestart = nullptr;
  bool fServiceBusy = false;
  bool fLocal = true;
};
