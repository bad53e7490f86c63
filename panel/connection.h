// The panel's link to one gateway: connect, log in, poll, notice losses and
// reconnect.
//
// States: Disconnected -> Connecting ("/info" `login` answers: the link is
// up) -> LoggingIn ("/control" `init` without a session id; the answer's
// `sid` is kept) -> LoggedIn (one "/info" `get` poll in flight at a time, the
// next one second after its answer or failure). Any lost connection (network
// error, time-out, `logoff`) goes back to Disconnected and, while
// reconnection is wanted, tries again every 5 s. A refused login stops
// there ("Failed to login") until the details change or Connect is called.
//
// Threads: UI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include "panel/rpc_client.h"

class TPanelConnection : public QObject {
  Q_OBJECT
 public:
  enum class TState { Disconnected, Connecting, LoggingIn, LoggedIn };

  explicit TPanelConnection(QObject* parent = nullptr);

  TRpcClient& Client() { return fClient; }
  TState State() const { return fState; }
  QString StatusText() const { return fStatus; }

  // New details: logs out of the old session first when logged in.
  void SetDetails(const TRpcTarget& target, const QString& user, const QString& password);
  void Connect();
  // Logs out (waits at most a moment for the answer) and stops reconnecting.
  void Close();
  // What the next polls ask for besides "tick".
  void SetDashboardShown(bool shown) { fDashboardShown = shown; }
  void RequestState(int polls) { fStateRequests = polls; }

  static constexpr int kRetryMs = 5000;
  static constexpr int kPollMs = 1000;

 signals:
  void statusChanged(const QString& text);
  void loggedIn();
  void disconnected();
  // A login the server refused, or a certificate it could not trust.
  void loginRefused(const QString& message);
  void untrusted(const QString& message, const QString& fingerprint);
  void polled(const TRpcResult& answer);
  void notify(const QString& id, const QString& message);

 private:
  void SetStatus(const QString& text);
  void Lose(const TRpcResult& result);
  void Login();
  void Poll();

  TRpcClient fClient;
  TState fState = TState::Disconnected;
  QString fStatus = "Disconnected";
  QString fUser, fPassword;
  QTimer fRetry, fPoll;
  bool fReconnectWanted = true;
  bool fPollInFlight = false;
  bool fDashboardShown = false;
  int fStateRequests = 0;
  QString fLastNotify;
  int fGeneration = 0;  // answers of an older attempt are ignored
};
