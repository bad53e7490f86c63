// Saved passwords live in the desktop's secret store (libsecret or KWallet
// through QtKeychain), never in the settings file. Without a store nothing
// is saved: the panel asks once per run.
//
// Calls wait (with a local event loop, at most a few seconds) for the store.
#pragma once

#include <QString>
#include <optional>

class TPasswordStore {
 public:
  // Whether a secret store answers (checked once per run).
  static bool Available();
  static std::optional<QString> Read(const QString& account);
  static bool Write(const QString& account, const QString& password);
  static void Remove(const QString& account);
  // The store's account name of a connection: "user@host:port".
  static QString Account(const QString& user, const QString& host, int port);
};
