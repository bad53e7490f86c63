/*
 * Drives one gateway link as a small state machine over TRpcClient: Connect probes "/info"
 * `login`, Login calls "/control" `init` and keeps the returned sid, and Poll then repeats "/info"
 * `get` through a single-shot timer. Every asynchronous answer carries the fGeneration value of
 * its attempt and is dropped if Connect, Lose or Close has since bumped it, so a late reply never
 * acts on a newer state. Lose handles a lost link and arms fRetry, which calls Connect again;
 * Close turns reconnection off and logs out of a live session.
 */
#include "panel/connection.h"

#include <QEventLoop>

TPanelConnection::TPanelConnection(QObject* parent) : QObject(parent) {
  // Both timers are single-shot: the next poll starts only after an answer, and a retry only after
  // a loss.
  fRetry.setSingleShot(true);
  fPoll.setSingleShot(true);
  connect(&fRetry, &QTimer::timeout, this, &TPanelConnection::Connect);
  connect(&fPoll, &QTimer::timeout, this, &TPanelConnection::Poll);
}

void TPanelConnection::SetStatus(const QString& text) {
  if (fStatus == text) return;
  fStatus = text;
  emit statusChanged(text);
}

void TPanelConnection::SetDetails(const TRpcTarget& target, const QString& user,
                                  const QString& password) {
  // Close also clears fReconnectWanted, so new details leave the panel disconnected until Connect
  // is called.
  if (fState == TState::LoggedIn) Close();
  fClient.SetTarget(target);
  fUser = user;
  fPassword = password;
}

void TPanelConnection::Connect() {
  fReconnectWanted = true;
  fRetry.stop();
  fPoll.stop();
  fClient.DropAll();
  fClient.SetSessionId({});
  const int generation = ++fGeneration;
  fState = TState::Connecting;
  SetStatus("Connecting...");
  fClient.Call("/info", "login", TRpcValue::MakeStruct(), [this, generation](const TRpcResult& r) {
    if (generation != fGeneration) return;
    if (r.kind == TRpcResult::TKind::Lost) return Lose(r);
    // An untrusted or blocked certificate ends the attempt without arming fRetry, so no automatic
    // reconnect follows.
    if (r.kind == TRpcResult::TKind::Untrusted || r.kind == TRpcResult::TKind::Blocked) {
      fState = TState::Disconnected;
      SetStatus("Disconnected");
      emit untrusted(r.message, r.fingerprint);
      emit disconnected();
      return;
    }
    Login();
  });
}

void TPanelConnection::Login() {
  // Login continues the attempt Connect started, so it reuses the current generation instead of
  // bumping it.
  const int generation = fGeneration;
  fState = TState::LoggingIn;
  SetStatus("Logging in ...");
  TRpcValue params = TRpcValue::MakeStruct();
  params.Set("username", fUser.toStdString());
  params.Set("password", fPassword.toStdString());
  fClient.SetSessionId({});
  fClient.Call("/control", "init", params, [this, generation](const TRpcResult& r) {
    if (generation != fGeneration) return;
    if (r.kind == TRpcResult::TKind::Lost) return Lose(r);
    const QString sid = r.Text("sid");
    if (!r.Ok() || sid.isEmpty()) {
      fState = TState::Disconnected;
      SetStatus("Failed to login");
      emit loginRefused(r.message.isEmpty() ? QString("The server refused the login") : r.message);
      emit disconnected();
      return;
    }
    fClient.SetSessionId(sid);
    fState = TState::LoggedIn;
    // The first two polls after a login add ",state" to their request.
    fStateRequests = 2;
    SetStatus("Logged in");
    emit loggedIn();
    Poll();
  });
}

void TPanelConnection::Poll() {
  if (fState != TState::LoggedIn || fPollInFlight) return;
  QString what = "tick";
  // Example: with the dashboard shown and one state request left, the request is
  // "tick,session,state" and fStateRequests drops to 0.
  if (fDashboardShown) what += ",session";
  if (fStateRequests > 0) {
    --fStateRequests;
    what += ",state";
  }
  TRpcValue params = TRpcValue::MakeStruct();
  params.Set("what", what.toStdString());
  fPollInFlight = true;
  const int generation = fGeneration;
  fClient.Call("/info", "get", params, [this, generation](const TRpcResult& r) {
    if (generation != fGeneration) return;
    fPollInFlight = false;
    if (r.kind == TRpcResult::TKind::Lost) return Lose(r);
    if (r.Ok()) {
      emit polled(r);
      const QString id = r.Text("notify_id");
      if (!id.isEmpty() && id != fLastNotify) {
        fLastNotify = id;
        emit notify(id, r.Text("notify_msg"));
      }
    }
    // Any answer except a lost link, a failed one included, schedules the next poll kPollMs later;
    // fPollInFlight keeps a second poll from starting while one is pending.
    if (fState == TState::LoggedIn) fPoll.start(kPollMs);
  });
}

void TPanelConnection::Lose(const TRpcResult&) {
  ++fGeneration;
  fPoll.stop();
  fPollInFlight = false;
  fClient.DropAll();
  fClient.SetSessionId({});
  fState = TState::Disconnected;
  SetStatus("Connecting...");
  emit disconnected();
  // Retries every kRetryMs until a login succeeds or Close clears fReconnectWanted.
  if (fReconnectWanted) fRetry.start(kRetryMs);
}

void TPanelConnection::Close() {
  fReconnectWanted = false;
  fRetry.stop();
  fPoll.stop();
  ++fGeneration;
  fClient.DropAll();
  if (fState == TState::LoggedIn && !fClient.SessionId().isEmpty()) {
    // Waits in a nested event loop for the logout answer or 2000 ms, whichever comes first;
    // DropAll then runs again before `wait` leaves scope.
    QEventLoop wait;
    QTimer::singleShot(2000, &wait, &QEventLoop::quit);
    fClient.Call("/control", "logout", TRpcValue::MakeStruct(),
                 [&wait](const TRpcResult&) { wait.quit(); });
    wait.exec();
    fClient.DropAll();
  }
  fClient.SetSessionId({});
  fPollInFlight = false;
  fState = TState::Disconnected;
  SetStatus("Disconnected");
}
