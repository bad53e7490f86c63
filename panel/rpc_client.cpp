/*
 * Sends XML-RPC calls as HTTP POSTs to one target and turns each reply into a TRpcResult with a
 * kind and a message. Call adds the session id, chooses a timeout, sets up certificate pinning on
 * https and records the reply in fReplies; Finish runs on the reply's finished signal, ignores
 * replies no longer in that set, and classifies network errors, faults and the res and logoff
 * members. SetTarget and DropAll abort every pending reply, and the callbacks of those replies
 * never run.
 */
#include "panel/rpc_client.h"

#include <QCryptographicHash>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include "panel/core/validators.h"

namespace {

constexpr int kCallTimeoutMs = 10000;
// List paths (see IsListPath) may return large tables, so they get 60 s of transfer timeout
// instead of 10 s.
constexpr int kListTimeoutMs = 60000;

}  // namespace

QString TRpcResult::Text(const char* name) const {
  const TRpcValue* member = value.Find(name);
  if (!member) return {};
  // Integers become decimal text; other kinds go through AsText.
  if (member->Kind() == TRpcValue::TKind::Int) return QString::number(member->AsInt());
  return QString::fromStdString(member->AsText());
}

TRpcClient::TRpcClient(QObject* parent) : QObject(parent) {
  // Redirects are not followed, and replies are deleted by Finish or DropAll, not automatically.
  fManager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  fManager.setAutoDeleteReplies(false);
}

void TRpcClient::SetTarget(const TRpcTarget& target) {
  DropAll();
  fTarget = target;
  // Pins compare as lowercase hex without colons, so AB:CD:01 becomes abcd01, the form
  // Fingerprint's toHex output has.
  fTarget.fingerprint = NormalFingerprint(target.fingerprint);
  fCaCertificates.clear();
  if (!fTarget.caFile.isEmpty()) {
    fCaCertificates = QSslCertificate::fromPath(fTarget.caFile, QSsl::Pem);
  }
  // Dropping cached connections makes the next call handshake again against the new host, CA list
  // and pin.
  fManager.clearConnectionCache();
}

QString TRpcClient::Fingerprint(const QSslCertificate& certificate) {
  return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex());
}

QString TRpcClient::NormalFingerprint(const QString& text) {
  QString hex = text.toLower();
  hex.remove(':');
  return hex;
}

bool TRpcClient::IsListPath(const QString& path) {
  return path == "/stats" || path == "/iplist" || path == "/emaillist" || path == "/quarantine" ||
         path == "/history" || path == "/accounts";
}

void TRpcClient::Call(const QString& path, const QString& method, TRpcValue params,
                      TRpcCallback callback) {
  const bool https = fTarget.protocol == "https";
  // Plain http to a non-loopback host is refused before anything is sent; the callback gets a
  // Blocked result synchronously.
  if (!https && !PanelCheck::IsLoopbackHost(fTarget.host.toStdString())) {
    TRpcResult refused;
    refused.kind = TRpcResult::TKind::Blocked;
    refused.message = "Plain http is used only within this computer; use https for " + fTarget.host;
    if (callback) callback(refused);
    return;
  }
  if (params.Kind() != TRpcValue::TKind::Struct) params = TRpcValue::MakeStruct();
  // sid is added to every call once a session id is set.
  if (!fSid.isEmpty()) params.Set("sid", fSid.toStdString());

  QUrl url;
  url.setScheme(https ? "https" : "http");
  url.setHost(fTarget.host);
  url.setPort(fTarget.port);
  url.setPath(path);
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, "text/xml");
  request.setTransferTimeout(IsListPath(path) ? kListTimeoutMs : kCallTimeoutMs);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  if (https) {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // With a CA file its certificates replace the default authorities; without one the defaults
    // apply.
    if (!fCaCertificates.isEmpty()) ssl.setCaCertificates(fCaCertificates);
    request.setSslConfiguration(ssl);
  }
  const std::string body = WriteMethodCall(method.toStdString(), params);
  QNetworkReply* reply = fManager.post(request, QByteArray::fromStdString(body));
  fReplies.insert(reply);
  emit requestStarted(path);

  const QString pin = fTarget.fingerprint;
  if (https) {
    // A pinned certificate passes the verification errors it raises (a
    // self-signed one has no authority), and nothing else does.
    connect(reply, &QNetworkReply::sslErrors, reply, [reply, pin](const QList<QSslError>&) {
      if (!pin.isEmpty() && Fingerprint(reply->sslConfiguration().peerCertificate()) == pin) {
        reply->ignoreSslErrors();
      }
    });
    // The handshake is done and nothing has been sent yet: a pinned
    // connection stops here unless the certificate is the pinned one.
    connect(reply, &QNetworkReply::encrypted, reply, [reply, pin]() {
      if (pin.isEmpty()) return;
      const QString seen = Fingerprint(reply->sslConfiguration().peerCertificate());
      if (seen != pin) {
        reply->setProperty("cvChangedCertificate", seen);
        reply->abort();
      }
    });
  }
  connect(reply, &QNetworkReply::finished, this,
          [this, reply, path, callback]() { Finish(reply, path, callback); });
}

void TRpcClient::Finish(QNetworkReply* reply, const QString& path, const TRpcCallback& callback) {
  // Replies dropped by DropAll still emit finished; they're ignored here, so their callbacks never
  // run and no second requestFinished is emitted for them.
  if (!fReplies.remove(reply)) return;  // dropped
  reply->deleteLater();
  emit requestFinished(path);
  TRpcResult result;
  // The mismatch marker set by the encrypted handler takes precedence over the abort error that
  // handler caused.
  const QString changed = reply->property("cvChangedCertificate").toString();
  if (!changed.isEmpty()) {
    result.kind = TRpcResult::TKind::Untrusted;
    result.fingerprint = changed;
    result.message = "The server's certificate has changed (pinned " + fTarget.fingerprint +
                     ", now " + changed + ")";
  } else if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
    result.kind = TRpcResult::TKind::Untrusted;
    result.fingerprint = Fingerprint(reply->sslConfiguration().peerCertificate());
    result.message = "The server's certificate is not trusted: " + reply->errorString();
  } else if (reply->error() != QNetworkReply::NoError) {
    result.kind = TRpcResult::TKind::Lost;
    result.message = reply->errorString();
  } else {
    const QByteArray body = reply->readAll();
    try {
      const TRpcResponse response = ParseMethodResponse(std::string_view(body.data(), body.size()));
      if (response.isFault) {
        result.kind = TRpcResult::TKind::Fault;
        result.message = QString::fromStdString(response.faultString);
      } else {
        result.value = response.value;
        const TRpcValue* res = result.value.Find("res");
        const TRpcValue* logoff = result.value.Find("logoff");
        // A true logoff wins over res and reports the session as lost; otherwise the answer is Ok
        // only when res is "ok", and any other res, or none, is a refusal carrying msg.
        if (logoff && logoff->AsBool()) {
          result.kind = TRpcResult::TKind::Lost;
          result.message = "The session has ended";
        } else if (res && res->AsText() == "ok") {
          result.kind = TRpcResult::TKind::Ok;
        } else {
          result.kind = TRpcResult::TKind::Refused;
          result.message = result.Text("msg");
        }
      }
    } catch (const ERpcFault& e) {
      result.kind = TRpcResult::TKind::BadAnswer;
      result.message = QString("Bad answer from the server: ") + e.what();
    }
  }
  if (callback) callback(result);
}

void TRpcClient::DropAll() {
  // The set is copied and cleared first, so any finished signal emitted by abort() finds nothing
  // in fReplies and Finish skips it.
  const QSet<QNetworkReply*> replies = fReplies;
  fReplies.clear();
  for (QNetworkReply* reply : replies) {
    reply->abort();
    reply->deleteLater();
  }
  // One requestFinished with an empty path stands for all dropped calls, so listeners that count
  // outstanding requests can settle.
  if (!replies.isEmpty()) emit requestFinished(QString());
}
