/*
 * Builds the panel's main window around one TPanelConnection: a tab widget whose first two tabs
 * are the dashboard page and the logs tab, a status bar of four labels, the menus, and a mask
 * label laid over the central area while not logged in. Connection signals drive the window:
 * loggedIn lifts the mask and enables the connected actions, disconnected stops both timers and
 * resets the page and logs, and each poll answer is converted from script literals to JSON and
 * passed to dashboard page functions. While the Logs tab is current, a single-shot timer fetches
 * logs one request at a time and re-arms one second after each answer. Service menu items run
 * service control on a worker thread for a loopback host, or send /control calls to a remote one.
 */
#include "panel/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDebug>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenuBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include "common/service_control.h"
#include "panel/bridge.h"
#include "panel/connections_dialog.h"
#include "panel/core/script_literal.h"
#include "panel/core/validators.h"
#include "panel/logs_tab.h"
#include "panel/message_boxes.h"
#include "panel/password_store.h"
#include "panel/web.h"

namespace {

// Tab captions by position: the constructor fills indices 0 and 1 with real widgets and 2 to 4
// with empty labels, which AddScreenTab later replaces by matching these same captions.
constexpr const char* kTabs[] = {"Dashboard", "Logs", "Stats", "Filters", "Local accounts"};
// Eight spinner frames; OnSpinner takes its step modulo 8, so the string's terminating null is
// never shown.
constexpr char kSpinnerChars[] = "|/-\\|/-\\";

// Labels made here show their text literally, so status or server text that contains markup is not
// rendered as rich text.
QLabel* PlainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// A script literal answer as a JSON value; an unreadable one is logged.
std::optional<QJsonValue> Literal(const QString& field, const QString& text) {
  std::string error;
  const auto json = TScriptLiteral::ToJson(text.toStdString(), &error);
  // The converter's error text is logged with the field name, and the answer is dropped.
  if (!json) {
    qWarning().noquote() << "bad answer in" << field << ":" << QString::fromStdString(error);
    return std::nullopt;
  }
  // The converted text is wrapped in brackets and parsed as an array, so any JSON value, scalar or
  // not, comes back as its single element: 5 becomes [5], an array of one.
  const QByteArray bytes = QByteArray::fromStdString("[" + *json + "]");
  const QJsonDocument doc = QJsonDocument::fromJson(bytes);
  // Invalid JSON, or text holding several comma-separated values, gives no value and no warning.
  if (!doc.isArray() || doc.array().size() != 1) return std::nullopt;
  return doc.array().at(0);
}

// Settings directory for service control: CORVANE_HOME when set and non-empty, else
// /var/lib/corvane/, always ending in a slash so file names can be appended; CORVANE_HOME=/opt/cv
// gives /opt/cv/.
QString CfgPath() {
  const QByteArray home = qgetenv("CORVANE_HOME");
  QString path = home.isEmpty() ? QString("/var/lib/corvane/") : QString::fromLocal8Bit(home);
  if (!path.endsWith('/')) path += '/';
  return path;
}

}  // namespace

TMainWindow::TMainWindow(TGuiConfig& config, QWidget* parent)
    : QMainWindow(parent), fConfig(config) {
  setWindowTitle("Corvane Control Panel");
  // fConnection is declared before fBridge, so the connection handed to the bridge is already
  // constructed.
  fBridge = std::make_unique<TBridge>(fConnection, this);
  fTabs = new QTabWidget(this);
  fDashboard = new TPanelView(fBridge.get(), fTabs);
  fTabs->addTab(fDashboard, kTabs[0]);
  fLogs = new TLogsTab(fTabs);
  fLogs->SetRules(fConfig.LogRules());
  fTabs->addTab(fLogs, kTabs[1]);
  for (int i = 2; i < 5; ++i) fTabs->addTab(PlainLabel({}, fTabs), kTabs[i]);
  setCentralWidget(fTabs);

  // The mask is a child of the window, not of the tab widget, so it can cover the whole central
  // area; SetConnectedMenus and resizeEvent keep its geometry in step.
  fMask = PlainLabel("Disconnected", this);
  fMask->setAlignment(Qt::AlignCenter);
  fMask->setAutoFillBackground(true);
  fMask->setStyleSheet("QLabel { background: #e2e8f0; color: #1a202c; font-size: 16px; }");

  // Menus and status fields must exist before the handlers below touch fFields or the service
  // actions, and before OnDisconnected runs at the end of the constructor.
  BuildMenus();
  BuildStatusBar();
  RestoreGeometry();

  // Single-shot: only a logs answer re-arms it, so a slow server never gets overlapping logs
  // requests.
  fTaskTimer.setSingleShot(true);
  connect(&fTaskTimer, &QTimer::timeout, this, &TMainWindow::OnTaskTimer);
  fSpinner.setInterval(200);
  connect(&fSpinner, &QTimer::timeout, this, &TMainWindow::OnSpinner);

  TBridgeEvents& events = fBridge->Events();
  // A page may ask for a tab by caption; each tab with that caption is selected in turn, so with
  // duplicates the last one wins.
  connect(&events, &TBridgeEvents::showTab, this, [this](const QString& name) {
    for (int i = 0; i < fTabs->count(); ++i) {
      if (fTabs->tabText(i) == name) fTabs->setCurrentIndex(i);
    }
  });
  // Only the first three stats are shown; the fourth argument is ignored.
  connect(&events, &TBridgeEvents::statsUpdated, this,
          [this](int con, int sessions, int emails, int) {
            fFields[1]->setText("Connections: " + QString::number(con));
            fFields[2]->setText(QString("Sessions: %1 / Emails: %2").arg(sessions).arg(emails));
          });
  // Status text goes to both the first status field and the mask, so the mask reads like the
  // status while disconnected.
  connect(&fConnection, &TPanelConnection::statusChanged, this, [this](const QString& text) {
    qInfo().noquote() << "status:" << text;
    fFields[0]->setText(text);
    fMask->setText(text);
  });
  connect(&fConnection, &TPanelConnection::loggedIn, this, &TMainWindow::OnLoggedIn);
  connect(&fConnection, &TPanelConnection::disconnected, this, &TMainWindow::OnDisconnected);
  connect(&fConnection, &TPanelConnection::polled, this, &TMainWindow::OnPolled);
  connect(&fConnection, &TPanelConnection::notify, this, &TMainWindow::OnNotify);
  connect(&fConnection, &TPanelConnection::loginRefused, this,
          [this](const QString& message) { ErrorBox(this, message); });
  connect(&fConnection, &TPanelConnection::untrusted, this, &TMainWindow::OnUntrusted);
  TRpcClient& client = fConnection.Client();
  // The spinner starts only for requests made while logged in, so requests during login leave the
  // status text alone.
  connect(&client, &TRpcClient::requestStarted, this, [this]() {
    if (fConnection.State() == TPanelConnection::TState::LoggedIn && !fSpinner.isActive()) {
      fSpinner.start();
    }
  });
  connect(&client, &TRpcClient::requestFinished, this, [this]() {
    // With several calls in flight, only the last to finish stops the spinner and replaces the
    // last spinner frame with the plain "Logged in" text.
    if (fConnection.Client().Outstanding() > 0) return;
    fSpinner.stop();
    if (fConnection.State() == TPanelConnection::TState::LoggedIn) fFields[0]->setText("Logged in");
  });
  connect(fTabs, &QTabWidget::currentChanged, this, &TMainWindow::OnTabChanged);
  // fLogs is itself a tab widget; switching its inner tab while Logs is current fetches the newly
  // visible source at once instead of waiting for the timer.
  connect(fLogs, &QTabWidget::currentChanged, this, [this]() {
    if (fTabs->currentWidget() == fLogs) OnTaskTimer();
  });

  // The page is loaded first, then the disconnected state is forced so the mask covers it,
  // connected actions are disabled and the page is reset.
  fDashboard->Open("dashboard.html");
  SetConnectedMenus(false);
  OnDisconnected();
}

TMainWindow::~TMainWindow() = default;

// Matches a top menu's text exactly, so the caption must be one used in BuildMenus, such as
// "Proxy"; any other caption gives null.
QMenu* TMainWindow::MenuFor(const QString& caption) const {
  for (QAction* action : menuBar()->actions()) {
    if (action->text() == caption) return action->menu();
  }
  return nullptr;
}

// Only the first tab with the caption is replaced, at the same index so the tab order is kept; an
// unknown caption changes nothing.
void TMainWindow::AddScreenTab(const QString& caption, QWidget* content) {
  for (int i = 0; i < fTabs->count(); ++i) {
    if (fTabs->tabText(i) != caption) continue;
    QWidget* old = fTabs->widget(i);
    fTabs->removeTab(i);
    fTabs->insertTab(i, content, caption);
    // The old widget is deleted from the event loop, not at once, so any of its handlers still on
    // the stack can return first.
    old->deleteLater();
    return;
  }
}

// Only Connections, the three service actions, Online manual and About do anything; every other
// item is created disabled.
void TMainWindow::BuildMenus() {
  QMenu* connection = menuBar()->addMenu("Connection");
  connection->addAction("Connections...", this, &TMainWindow::ShowConnections);

  QMenu* proxy = menuBar()->addMenu("Proxy");
  for (const char* item : {"History", "Quarantine", "Routing", "MTA queue", "Options"}) {
    QAction* action = proxy->addAction(item);
    action->setEnabled(false);  // their screens attach here
  }
  QMenu* lists = menuBar()->addMenu("Lists");
  for (const char* item : {"IP list", "Email list"}) lists->addAction(item)->setEnabled(false);

  QMenu* service = menuBar()->addMenu("Corvane Service");
  fServiceStart =
      service->addAction("Start Corvane service", this, [this] { RunService("start"); });
  fServiceStop = service->addAction("Stop Corvane service", this, [this] { RunService("stop"); });
  fServiceRestart =
      service->addAction("Restart Corvane service", this, [this] { RunService("restart"); });
  // Service items are re-evaluated each time the menu opens, since the service state can change
  // outside the panel.
  connect(service, &QMenu::aboutToShow, this, &TMainWindow::UpdateServiceMenu);

  QMenu* watchdog = menuBar()->addMenu("Watchdog");
  for (const char* item : {"Start Watchdog service", "Stop Watchdog service", "Options"}) {
    watchdog->addAction(item)->setEnabled(false);
  }
  QMenu* tools = menuBar()->addMenu("Tools");
  tools->addAction("Corvane Probe")->setEnabled(false);

  QMenu* help = menuBar()->addMenu("Help");
  QAction* manual = help->addAction("Online manual", this, [this] {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(fConfig.HelpUrl())));
  });
  // With no help URL in the config the manual item stays disabled.
  manual->setEnabled(!fConfig.HelpUrl().empty());
  fAbout = help->addAction("About", this, &TMainWindow::ShowAbout);
  // About is the only action added to fConnectedActions here, so it is the one item
  // SetConnectedMenus toggles with login.
  fConnectedActions << fAbout;
}

// Field 0 (status) gets stretch 1 and takes the spare width; fields 1 (connections), 2 (sessions
// and emails) and 3 (uptime) keep their size.
void TMainWindow::BuildStatusBar() {
  const QString texts[4] = {"Disconnected", "Connections: 0", "Sessions: 0 / Emails: 0", "Up: n/a"};
  for (int i = 0; i < 4; ++i) {
    fFields[i] = PlainLabel(texts[i], statusBar());
    fFields[i]->setMinimumWidth(160);
    statusBar()->addWidget(fFields[i], i == 0 ? 1 : 0);
  }
}

QString TMainWindow::StatusField(int index) const {
  // Indices outside 0 to 3 return an empty string instead of reading past the four fields.
  return index >= 0 && index < 4 ? fFields[index]->text() : QString();
}

bool TMainWindow::MaskShown() const {
  return fMask->isVisible();
}

void TMainWindow::SetConnectedMenus(bool connected) {
  for (QAction* action : fConnectedActions) action->setEnabled(connected);
  // Hiding is one call; showing also re-places the mask over the central widget and raises it
  // above the tabs, since the window may have been resized or other children stacked over it
  // meanwhile.
  fMask->setVisible(!connected);
  if (!connected) {
    fMask->setGeometry(centralWidget()->geometry());
    fMask->raise();
  }
}

void TMainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // The mask is in no layout, so it is resized by hand, even while hidden, to keep covering the
  // central widget.
  fMask->setGeometry(centralWidget()->geometry());
}

// Password sources are tried in order: the secret store (only when the connection is marked
// remember), a legacy password in the config, the password given earlier this run, then a prompt;
// cancelling the prompt abandons the attempt.
void TMainWindow::ConnectSaved() {
  // Marks this run as using saved connections, which allows certificate pinning in OnUntrusted and
  // geometry saving on close.
  fSavedConnection = true;
  const size_t index = fConfig.Active();
  const TGuiConfig::TConnection c = fConfig.Connection(index);
  const QString host = QString::fromStdString(c.host);
  const QString user = QString::fromStdString(c.user);
  const QString account = TPasswordStore::Account(user, host, c.port);
  QString password;
  if (c.remember) {
    if (auto stored = TPasswordStore::Read(account)) password = *stored;
  }
  // The legacy password is used even when moving it fails; only a successful store write marks the
  // connection remember, drops the legacy copy and saves the config.
  if (password.isEmpty() && fConfig.HasLegacyPassword(index)) {
    password = QString::fromStdString(fConfig.LegacyPassword(index));
    // An older panel kept it beside its key; it moves into the secret store.
    if (TPasswordStore::Write(account, password)) {
      TGuiConfig::TConnection moved = c;
      moved.remember = true;
      fConfig.SetConnection(index, moved);
      fConfig.ForgetLegacyPassword(index);
      fConfig.Save();
    }
  }
  // fPassword holds a password typed in the connections dialog or at an earlier prompt this run.
  if (password.isEmpty()) password = fPassword;
  if (password.isEmpty()) {
    bool ok = false;
    password = QInputDialog::getText(this, "Password", "Password for " + user + " at " + host,
                                     QLineEdit::Password, {}, &ok);
    if (!ok) return;
    // Kept for the rest of the run, so a reconnect doesn't prompt again.
    fPassword = password;
  }
  TRpcTarget target;
  target.protocol = QString::fromStdString(c.protocol);
  target.host = host;
  target.port = c.port;
  target.fingerprint = QString::fromStdString(c.fingerprint);
  target.caFile = QString::fromStdString(c.caFile);
  ConnectWith(QString::fromStdString(c.id), target, user, password);
}

void TMainWindow::ConnectWith(const QString& name, const TRpcTarget& target, const QString& user,
                              const QString& password) {
  // A loopback target switches the service menu to local control and is the only case where the
  // client allows plain http.
  fLocal = PanelCheck::IsLoopbackHost(target.host.toStdString());
  fConnection.SetDetails(target, user, password);
  setWindowTitle("Corvane Control Panel (" + name + ")");
  fConnection.Connect();
}

void TMainWindow::ShowConnections() {
  // Error boxes are suppressed while the dialog is open so connection errors don't stack over it,
  // and re-enabled before anything below can fail.
  SuppressErrorBoxes(true);
  TConnectionsDialog dialog(fConfig, this);
  const bool login = dialog.exec() == QDialog::Accepted && dialog.LoginRequested();
  SuppressErrorBoxes(false);
  if (!login) return;
  // The current connection is closed and the window reset before connecting with the now-active
  // saved entry, using the dialog's password when one was typed.
  fPassword = dialog.EnteredPassword();
  fConnection.Close();
  OnDisconnected();
  ConnectSaved();
}

void TMainWindow::ShowAbout() {
  fConnection.Client().Call("/info", "about", TRpcValue::MakeStruct(), [this](const TRpcResult& r) {
    // A failed call with an empty message shows nothing.
    if (!r.Ok()) {
      if (!r.message.isEmpty()) ErrorBox(this, r.message);
      return;
    }
    QDialog dialog(this);
    dialog.setWindowTitle("About");
    auto* layout = new QVBoxLayout(&dialog);
    // The about member is shown when present; otherwise every member except res is listed as a
    // "name: value" line.
    QString text = r.Text("about");
    if (text.isEmpty()) {
      for (const auto& [name, value] : r.value.Members()) {
        if (name == "res") continue;
        text += QString::fromStdString(name + ": " + value.AsText()) + "\n";
      }
    }
    layout->addWidget(PlainLabel("Corvane Control Panel", &dialog));
    layout->addWidget(PlainLabel(text.trimmed(), &dialog));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.setObjectName("about");
    dialog.exec();
  });
}

void TMainWindow::OnLoggedIn() {
  SetConnectedMenus(true);
  // The connection learns whether the dashboard is visible, then the tab logic runs so a Logs tab
  // that is already open starts fetching at once.
  fConnection.SetDashboardShown(fTabs->currentWidget() == fDashboard);
  OnTabChanged(fTabs->currentIndex());
}

void TMainWindow::OnDisconnected() {
  fTaskTimer.stop();
  fSpinner.stop();
  // Cleared here so the next login can fetch logs even if the pending logs call never answers.
  fLogsInFlight = false;
  SetConnectedMenus(false);
  // The page is reset and the logs cleared so nothing from the previous server stays visible.
  fDashboard->Link().Call("reset");
  fLogs->ClearAll();
  fFields[3]->setText("Up: n/a");
}

// The status from info is always passed to the page; sessions, extra info and filters only while
// the dashboard is current. Each field is a script literal converted to one JSON value and passed
// as the function's single argument, so info becomes status(value).
void TMainWindow::OnPolled(const TRpcResult& answer) {
  const QString uptime = answer.Text("lt");
  // A missing or empty lt keeps the previous uptime text.
  if (!uptime.isEmpty()) fFields[3]->setText("Up: " + uptime);
  TPageLink& page = fDashboard->Link();
  bool status = false;
  if (const TRpcValue* info = answer.value.Find("info")) {
    if (auto value = Literal("info", QString::fromStdString(info->AsText()))) {
      page.Call("status", QJsonArray{*value});
      status = true;
    }
  }
  if (fTabs->currentWidget() == fDashboard) {
    const struct {
      const char* field;
      const char* function;
    } parts[] = {{"js", "addSessions"}, {"adv", "addInfo"}, {"filters", "filters"}};
    for (const auto& part : parts) {
      const TRpcValue* text = answer.value.Find(part.field);
      if (!text) continue;
      if (auto value = Literal(part.field, QString::fromStdString(text->AsText()))) {
        page.Call(part.function, QJsonArray{*value});
      }
    }
  }
  // Emitted only when the status call was made, that is when info was present and parsed.
  if (status) emit dashboardShowedStatus();
}

void TMainWindow::OnTabChanged(int) {
  fConnection.SetDashboardShown(fTabs->currentWidget() == fDashboard);
  // Any tab switch cancels a pending logs fetch; returning to Logs fetches immediately.
  fTaskTimer.stop();
  if (fTabs->currentWidget() == fLogs) OnTaskTimer();
}

// Fetches the visible log source once; its answer re-arms the timer for one second later, so
// fetches chain while Logs stays current and the session is logged in. The in-flight flag stops a
// tab switch from starting a second call while one is pending.
void TMainWindow::OnTaskTimer() {
  fTaskTimer.stop();
  if (fConnection.State() != TPanelConnection::TState::LoggedIn) return;
  if (fTabs->currentWidget() != fLogs || fLogsInFlight) return;
  const TLogSource source = fLogs->Visible();
  TRpcValue params = TRpcValue::MakeStruct();
  params.Set("source", TLogsTab::SourceName(source).toStdString());
  fLogsInFlight = true;
  // The source is captured by value, so the answer is appended to the source that was asked for
  // even if another became visible meanwhile.
  fConnection.Client().Call("/logs", "get", params, [this, source](const TRpcResult& r) {
    fLogsInFlight = false;
    if (r.Ok()) {
      fLogs->Append(source, r.Text("data"));
      emit logsFilled();
    } else if (r.kind == TRpcResult::TKind::Refused && !r.message.isEmpty()) {
      ErrorBox(this, r.message);
    }
    // Re-armed after failures too, so a refused fetch is retried every second while logged in.
    if (fConnection.State() == TPanelConnection::TState::LoggedIn) fTaskTimer.start(1000);
  });
}

void TMainWindow::OnNotify(const QString& id, const QString& message) {
  QDialog dialog(this);
  dialog.setWindowTitle("Please note");
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(PlainLabel(message, &dialog));
  auto* stop = new QCheckBox("Stop notifying about it", &dialog);
  layout->addWidget(stop);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  dialog.setObjectName("notification");
  dialog.exec();
  // The dialog is modal; the opt-out is sent only if still logged in after it closes, and its
  // answer is not awaited (no callback).
  if (stop->isChecked() && fConnection.State() == TPanelConnection::TState::LoggedIn) {
    TRpcValue params = TRpcValue::MakeStruct();
    params.Set("id", id.toStdString());
    params.Set("enabled", false);
    fConnection.Client().Call("/options", "set_notify", params);
  }
}

void TMainWindow::OnUntrusted(const QString& message, const QString& fingerprint) {
  // Pinning is offered only for a saved connection, with a fingerprint to pin, and not when the
  // message mentions "changed", which is in the text TRpcClient gives for a mismatch with an
  // existing pin.
  if (!fSavedConnection || fingerprint.isEmpty() || message.contains("changed")) {
    ErrorBox(this, message);
    return;
  }
  const size_t index = fConfig.Active();
  TGuiConfig::TConnection c = fConfig.Connection(index);
  // A connection that already has a pin is never re-pinned here.
  if (!c.fingerprint.empty()) {
    ErrorBox(this, message);
    return;
  }
  if (!ConfirmBox(this,
                  "The server's certificate is not signed by an authority this computer "
                  "trusts.\n\nSHA-256 fingerprint:\n" +
                      fingerprint + "\n\nTrust this certificate for this connection from now on?",
                  "Certificate")) {
    return;
  }
  // The fingerprint is stored as received and the connection retried; TRpcClient normalises it
  // when the target is set.
  c.fingerprint = fingerprint.toStdString();
  fConfig.SetConnection(index, c);
  fConfig.Save();
  ConnectSaved();
}

void TMainWindow::UpdateServiceMenu() {
  const bool connected = fConnection.State() == TPanelConnection::TState::LoggedIn;
  // Remote: start stays disabled, stop and restart follow login. Local: the service state decides,
  // and all three are disabled while a RunService job runs or the state is unknown.
  if (!fLocal) {
    fServiceStart->setEnabled(false);
    fServiceStop->setEnabled(connected);
    fServiceRestart->setEnabled(connected);
    return;
  }
  const TServiceControl control(CfgPath().toStdString(),
                                (QCoreApplication::applicationDirPath() + "/").toStdString());
  const auto state = control.State("CV4SRV");
  const bool known = state != TServiceControl::TState::Unknown && !fServiceBusy;
  const bool running = state == TServiceControl::TState::Running;
  fServiceStart->setEnabled(known && !running);
  fServiceStop->setEnabled(known && running);
  fServiceRestart->setEnabled(known && running);
}

void TMainWindow::RunService(const QString& verb) {
  // Remote start does nothing, remote stop needs confirmation, and the verb is sent to /control
  // without waiting for an answer.
  if (!fLocal) {
    if (verb == "stop" &&
        !ConfirmBox(this,
                    "You are going to stop Corvane service at remote computer. You won't be able "
                    "to start it from here. Are you sure, you want to stop it?")) {
      return;
    }
    if (verb != "start") {
      fConnection.Client().Call("/control", verb, TRpcValue::MakeStruct());
    }
    return;
  }
  // One local job at a time; fServiceBusy also greys the service items through UpdateServiceMenu.
  if (fServiceBusy) return;
  fServiceBusy = true;
  const std::string cfg = CfgPath().toStdString();
  const std::string bin = (QCoreApplication::applicationDirPath() + "/").toStdString();
  const std::string what = verb.toStdString();
  // Restart also shows "Stopping ..."; the label is a frameless dialog window owned by the main
  // window.
  auto* wait = new QLabel(verb == "start" ? "Starting ..." : "Stopping ...", this,
                          Qt::Dialog | Qt::FramelessWindowHint);
  wait->setTextFormat(Qt::PlainText);
  wait->setMargin(24);
  wait->show();
  // The result is shared so it outlives this call: the worker writes it, and the finished handler
  // reads it on the GUI thread after the thread has ended.
  auto result = std::make_shared<bool>(false);
  // The lambda captures only string copies and the shared flag, no Qt objects, since it runs on
  // another thread.
  QThread* worker = QThread::create([cfg, bin, what, result] {
    TServiceControl control(cfg, bin);
    if (what == "start") {
      *result = control.Start("CV4SRV");
    } else if (what == "stop") {
      *result = control.Stop("CV4SRV");
    } else {
      *result = control.Restart("CV4SRV");
    }
  });
  // After a successful start or restart the panel reconnects; after stop it stays disconnected.
  connect(worker, &QThread::finished, this, [this, worker, wait, result, verb] {
    worker->deleteLater();
    wait->deleteLater();
    fServiceBusy = false;
    if (!*result) {
      ErrorBox(this, verb == "stop" ? "Can't stop service. Please try to stop it manually."
                                    : "Can't start service. Please try to start it manually.");
    } else if (verb != "stop") {
      fConnection.Connect();
    }
  });
  worker->start();
}

void TMainWindow::OnSpinner() {
  // The step runs 1, 2, …, 7, 0 and indexes one of the eight frames appended to the status text.
  fSpinnerStep = (fSpinnerStep + 1) % 8;
  fFields[0]->setText(QString("Logged in ") + QChar(kSpinnerChars[fSpinnerStep]));
}

void TMainWindow::RestoreGeometry() {
  const TGuiConfig::TGeometry g = fConfig.Window("main");
  // A saved width or height of zero means no saved geometry, so the window opens at 1000×700;
  // state 1 means maximised.
  if (g.width > 0 && g.height > 0) {
    setGeometry(g.left, g.top, g.width, g.height);
    if (g.state == 1) setWindowState(Qt::WindowMaximized);
  } else {
    resize(1000, 700);
  }
}

void TMainWindow::SaveGeometry() {
  TGuiConfig::TGeometry g;
  // normalGeometry gives the unmaximised rectangle, so RestoreGeometry can set it and then
  // maximise.
  const QRect r = normalGeometry();
  g.width = r.width();
  g.height = r.height();
  g.left = r.x();
  g.top = r.y();
  g.state = isMaximized() ? 1 : 0;
  fConfig.SetWindow("main", g, false);
  // A failed save is only logged, since this runs while the window closes.
  try {
    fConfig.Save();
  } catch (const std::exception& e) {
    qWarning() << "can't save the settings:" << e.what();
  }
}

void TMainWindow::closeEvent(QCloseEvent* event) {
  // Timers stop before the connection closes so no tick starts a request on it; geometry is saved
  // only if a saved connection was used this run.
  fTaskTimer.stop();
  fSpinner.stop();
  fConnection.Close();
  if (fSavedConnection) SaveGeometry();
  event->accept();
}
