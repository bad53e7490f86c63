// The panel's one client of the administration server: XML-RPC calls on the
// twelve paths over one QNetworkAccessManager, answers delivered on the UI
// thread.
//
// Transport safety: plain http only to a loopback host (refused otherwise
// before anything is sent); https verifies the server by the system's
// authorities and the host name, or by the connection's CA file, or by a
// pinned SHA-256 fingerprint of the certificate. With a pin, only that
// certificate passes: it is compared when the handshake ends, before the
// request leaves.
//
// Time-outs: 10 s per call, 60 s for the list paths. A network error or a
// time-out is a lost connection; an answer with `logoff` (the server no longer
// knows the session) is one too.
//
// Threads: UI thread only.
#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <functional>

#include "common/xmlrpc.h"

struct TRpcTarget {
  QString protocol = "http";  // "http" or "https"
  QString host;
  int port = 8888;
  QString fingerprint;  // pinned SHA-256 (hex, any case, colons allowed)
  QString caFile;
};

struct TRpcResult {
  enum class TKind {
    Ok,         // a record with res "ok"
    Refused,    // a record with another res (message: its msg, may be empty)
    Fault,      // an XML-RPC fault (message: its text)
    Lost,       // network error, time-out, or the session is gone (logoff)
    BadAnswer,  // not a readable XML-RPC answer
    Untrusted,  // the certificate is not trusted (fingerprint: the server's)
    Blocked,    // not sent: plain http to a host that is not loopback
  };
  TKind kind = TKind::Lost;
  TRpcValue value;
  QString message;
  QString fingerprint;
  bool Ok() const { return kind == TKind::Ok; }
  QString Text(const char* name) const;
};

using TRpcCallback = std::function<void(const TRpcResult&)>;

class TRpcClient : public QObject {
  Q_OBJECT
 public:
  explicit TRpcClient(QObject* parent = nullptr);

  void SetTarget(const TRpcTarget& target);
  const TRpcTarget& Target() const { return fTarget; }
  void SetSessionId(const QString& sid) { fSid = sid; }
  const QString& SessionId() const { return fSid; }

  // Sends `method` on `path` ("/info", ...) with `params` (a struct; "sid"
  // is added while a session id is set). The callback runs once, on the UI
  // thread, unless the call is dropped first.
  void Call(const QString& path, const QString& method, TRpcValue params,
            TRpcCallback callback = {});
  // Aborts every outstanding call; their callbacks do not run.
  void DropAll();
  int Outstanding() const { return static_cast<int>(fReplies.size()); }

  static QString Fingerprint(const QSslCertificate& certificate);
  static QString NormalFingerprint(const QString& text);
  static bool IsListPath(const QString& path);

 signals:
  void requestStarted(const QString& path);
  void requestFinished(const QString& path);

 private:
  void Finish(QNetworkReply* reply, const QString& path, const TRpcCallback& callback);

  QNetworkAccessManager fManager;
  TRpcTarget fTarget;
  QList<QSslCertificate> fCaCertificates;
  QString fSid;
  QSet<QNetworkReply*> fReplies;
};
