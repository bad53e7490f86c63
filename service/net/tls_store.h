// The server certificate of the service ("ssl.crt" with its key "ssl.key" in
// one folder) as a TLS context for new sessions, reloaded when the files
// change: every Current() compares the files' inode, size and modification
// time with those of the loaded pair (two stat calls) and builds a new
// context when they differ. Reload() forces that on the next call (SIGHUP).
// Sessions keep the context they took, so a renewal never disturbs them.
//
// A pair that fails to load (missing, broken, key not matching) gives
// nullptr with the reason; the next call tries again once the files change.
//
// Threads: any thread; one mutex guards the loaded context.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

class TTlsContext;

class TTlsCertStore {
 public:
  // `folder` ends with '/'. `askClientCert` makes the contexts ask clients
  // for a certificate they may send (never verified, never required).
  explicit TTlsCertStore(std::string folder, bool askClientCert = false);

  std::shared_ptr<TTlsContext> Current(std::string* error = nullptr);
  void Reload();
  // Both files exist (whether they load is Current()'s business).
  bool FilesPresent() const;

  std::string KeyFile() const { return fFolder + "ssl.key"; }
  std::string CertFile() const { return fFolder + "ssl.crt"; }

 private:
  struct TStamp {
    ino_t inode = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const TStamp& other) const;
  };
  static TStamp StampOf(const std::string& path);

  const std::string fFolder;
  const bool fAskClientCert;
  std::mutex fLock;
  bool fLoaded = false;  // fContext/fError belong to fKeyStamp/fCertStamp
  TStamp fKeyStamp, fCertStamp;
  std::shared_ptr<TTlsContext> fContext;
  std::string fError;
};
