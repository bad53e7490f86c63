/*
 * Wraps QtKeychain jobs under one fixed service name, running each job synchronously in a local
 * event loop. Availability is probed once by reading a dummy key, where not-found still counts as
 * available; Read, Write and Remove do nothing when no store answered.
 */
#include "panel/password_store.h"

#include <qt6keychain/keychain.h>
#include <QEventLoop>
#include <QTimer>

namespace {

constexpr char kService[] = "Corvane control panel";

// Runs a job to its end (or 10 s); returns its error.
QKeychain::Error RunJob(QKeychain::Job& job) {
  // The job lives on the caller's stack, so auto-delete is off; the insecure fallback is off so
  // passwords never go to a plain-text file.
  job.setAutoDelete(false);
  job.setInsecureFallback(false);
  QEventLoop loop;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
  // Whichever comes first, the finished signal or 10 s, ends the loop, and job.error() is returned
  // as it stands.
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  job.start();
  loop.exec();
  return job.error();
}

}  // namespace

bool TPasswordStore::Available() {
  // A static local, so the probe runs on the first call only and its answer holds for the whole
  // run.
  static const bool available = [] {
    QKeychain::ReadPasswordJob job(kService);
    job.setKey("availability-check");
    const QKeychain::Error error = RunJob(job);
    return error == QKeychain::NoError || error == QKeychain::EntryNotFound;
  }();
  return available;
}

std::optional<QString> TPasswordStore::Read(const QString& account) {
  if (!Available()) return std::nullopt;
  QKeychain::ReadPasswordJob job(kService);
  job.setKey(account);
  if (RunJob(job) != QKeychain::NoError) return std::nullopt;
  return job.textData();
}

bool TPasswordStore::Write(const QString& account, const QString& password) {
  if (!Available()) return false;
  QKeychain::WritePasswordJob job(kService);
  job.setKey(account);
  job.setTextData(password);
  return RunJob(job) == QKeychain::NoError;
}

void TPasswordStore::Remove(const QString& account) {
  if (!Available()) return;
  QKeychain::DeletePasswordJob job(kService);
  job.setKey(account);
  RunJob(job);
}

QString TPasswordStore::Account(const QString& user, const QString& host, int port) {
  return user + "@" + host + ":" + QString::number(port);
}
