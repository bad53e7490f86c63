/*
 * Serves the panel's pages to Qt WebEngine and wires each view to the panel. A scheme handler maps
 * "cvres:" URLs to files below one folder and refuses anything that is not a regular file of a
 * known type inside it. One shared profile installs that handler and turns off caching, persistent
 * cookies, downloads and several script powers. Each TPanelView owns a page that loads only the
 * URL passed to Open, plus a QWebChannel that exposes the bridge and a TPageLink. The link holds
 * the panel's calls to the page until the page script calls ready().
 */
#include "panel/web.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace {

constexpr char kScheme[] = "cvres";

// This suffix list is also the allow list: an empty type makes Resolve refuse the file, so
// "notes.txt", for example, is never served.
QByteArray MimeFor(const QString& suffix) {
  if (suffix == "html") return "text/html";
  if (suffix == "js") return "text/javascript";
  if (suffix == "css") return "text/css";
  if (suffix == "png") return "image/png";
  if (suffix == "svg") return "image/svg+xml";
  return {};
}

}  // namespace

void RegisterResourceScheme() {
  QWebEngineUrlScheme scheme(kScheme);
  // Path syntax gives URLs with no host, such as "cvres:/dashboard.html", which TPanelPage::Open
  // builds.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

TResSchemeHandler::TResSchemeHandler(QString root, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent) {
  // canonicalFilePath gives "" when the folder does not exist, and Resolve then refuses every
  // request.
  fRoot = QFileInfo(root).canonicalFilePath();
  if (!fRoot.isEmpty() && !fRoot.endsWith('/')) fRoot += '/';
}

QString TResSchemeHandler::Resolve(const QString& path) const {
  // Cheap text checks come first. The file check then refuses a link as the final entry, and the
  // prefix check on the canonical path catches linked folders along the way. For example, root
  // "/a/res/" and path "/x.html" resolve to "/a/res/x.html", which passes.
  if (fRoot.isEmpty() || path.contains("..") || path.contains('\\')) return {};
  const QFileInfo info(fRoot + path);
  if (!info.isFile() || info.isSymLink()) return {};
  const QString canonical = info.canonicalFilePath();
  if (!canonical.startsWith(fRoot)) return {};
  if (MimeFor(info.suffix().toLower()).isEmpty()) return {};
  return canonical;
}

void TResSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QString file = Resolve(job->requestUrl().path());
  if (file.isEmpty() || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The job is the parent, so the file is closed and deleted along with the job.
  auto* device = new QFile(file, job);  // owned by the job
  if (!device->open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  job->reply(MimeFor(QFileInfo(file).suffix().toLower()), device);
}

QWebEngineProfile* PanelProfile() {
  static QWebEngineProfile* profile = [] {
    auto* p = new QWebEngineProfile(qApp);  // no storage name: off the record
    p->setHttpCacheType(QWebEngineProfile::NoCache);
    p->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    p->installUrlSchemeHandler(
        kScheme, new TResSchemeHandler(QCoreApplication::applicationDirPath() + "/res", p));
    // Every download the pages start is cancelled at once.
    QObject::connect(p, &QWebEngineProfile::downloadRequested,
                     [](QWebEngineDownloadRequest* download) { download->cancel(); });
    QWebEngineSettings* s = p->settings();
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    s->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    s->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, false);
    return p;
  }();
  return profile;
}

// Before ready(), calls wait in order. After it, they go straight out as the `call` signal that
// page scripts connect to over the channel.
void TPageLink::Call(const QString& fn, const QJsonArray& args) {
  if (!fReady) {
    fQueue.enqueue({fn, args});
    return;
  }
  emit call(fn, args);
}

// TPanelView::Open calls this before loading, so calls meant for the old page are dropped and new
// calls wait for the new page's ready().
void TPageLink::Reset() {
  fReady = false;
  fQueue.clear();
}

void TPageLink::ready() {
  fReady = true;
  // The queue is drained in FIFO order before pageReady, so pageReady listeners find the queued
  // calls already sent.
  while (!fQueue.isEmpty()) {
    const auto next = fQueue.dequeue();
    emit call(next.first, next.second);
  }
  emit pageReady();
}

void TPageLink::action(const QString& name) {
  // Names longer than 64 characters are dropped silently.
  if (name.size() > 64) return;
  emit pageAction(name);
}

TPanelPage::TPanelPage(QObject* parent) : QWebEnginePage(PanelProfile(), parent) {}

void TPanelPage::Open(const QString& pageName) {
  // "dashboard.html" becomes "cvres:/dashboard.html". acceptNavigationRequest accepts only this
  // exact URL, so even a reload of another URL is refused.
  fAllowed = QUrl(QString(kScheme) + ":/" + pageName);
  load(fAllowed);
}

bool TPanelPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
  // Only the page the panel asked for; links inside pages never navigate.
  return isMainFrame && url == fAllowed;
}

void TPanelPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message,
                                          int line, const QString& source) {
  qInfo().noquote() << "page:" << source << line << message;
}

TPanelView::TPanelView(QObject* bridge, QWidget* parent)
    : QWebEngineView(parent),
      fPage(new TPanelPage(this)),
      fLink(new TPageLink(this)),
      fChannel(new QWebChannel(this)) {
  setPage(fPage);
  setAcceptDrops(false);
  setContextMenuPolicy(Qt::NoContextMenu);
  // Page scripts look up these two names on the channel.
  fChannel->registerObject("external", bridge);
  fChannel->registerObject("cvpage", fLink);
  fPage->setWebChannel(fChannel);
}

void TPanelView::Open(const QString& pageName) {
  fLink->Reset();
  fPage->Open(pageName);
}
