/*
 * Serves the TLS server context built from ssl.key and ssl.crt, rebuilding it only when stat shows
 * either file's inode, size or modification time differ from the pair last loaded; a failed load
 * is remembered with its reason until the files change or Reload() clears fLoaded.
 */
#include "service/net/tls_store.h"

#include <sys/stat.h>

#include <utility>

#include "service/net/tls.h"

bool TTlsCertStore::TStamp::operator==(const TStamp& other) const {
  return inode == other.inode && size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
         mtime.tv_nsec == other.mtime.tv_nsec;
}

TTlsCertStore::TStamp TTlsCertStore::StampOf(const std::string& path) {
  struct stat info {};
  // A failed stat yields the default stamp, whose size of -1 Current() and FilesPresent() read as
  // a missing file.
  if (::stat(path.c_str(), &info) != 0) return {};
  return {info.st_ino, info.st_size, info.st_mtim};
}

TTlsCertStore::TTlsCertStore(std::string folder, bool askClientCert)
    : fFolder(std::move(folder)), fAskClientCert(askClientCert) {}

std::shared_ptr<TTlsContext> TTlsCertStore::Current(std::string* error) {
  // Both stats run before taking the lock, so file-system calls never keep other callers waiting.
  const TStamp key = StampOf(KeyFile());
  const TStamp cert = StampOf(CertFile());
  std::lock_guard<std::mutex> guard(fLock);
  if (!fLoaded || !(key == fKeyStamp) || !(cert == fCertStamp)) {
    fError.clear();
    if (key.size < 0 || cert.size < 0) {
      fContext.reset();
      fError = "no ssl.key and ssl.crt in " + fFolder;
    } else {
      fContext = TTlsContext::Server(KeyFile(), CertFile(), fError, fAskClientCert);
    }
    fKeyStamp = key;
    fCertStamp = cert;
    fLoaded = true;
  }
  if (error != nullptr) *error = fError;
  // A later rebuild replaces fContext while callers keep the context they already hold.
  return fContext;
}

void TTlsCertStore::Reload() {
  std::lock_guard<std::mutex> guard(fLock);
  fLoaded = false;
}

bool TTlsCertStore::FilesPresent() const {
  return StampOf(KeyFile()).size >= 0 && StampOf(CertFile()).size >= 0;
}
