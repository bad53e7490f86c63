// The web layer of the panel: our pages from the program folder's "res/"
// under the scheme "cvres:", one off-the-record profile, views that navigate
// only where the panel sends them, and per view a QWebChannel with the
// bridge as `external` and the view's link as `cvpage`.
//
// Threads: UI thread only.
#pragma once

#include <QJsonArray>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

class QWebChannel;
class QWebEngineProfile;

// Registers the scheme; must run before the application object exists.
void RegisterResourceScheme();

// Serves regular files below one folder, by extension type; nothing else.
class TResSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  explicit TResSchemeHandler(QString root, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;
  // The canonical file for a request path, or "" when it is not served.
  QString Resolve(const QString& path) const;

 private:
  QString fRoot;  // canonical, with a trailing "/"
};

// The profile all views share (created on first use, off the record).
QWebEngineProfile* PanelProfile();

// A view's link to its page: the panel calls page functions by name with
// JSON values; calls made before the page said ready() wait in a queue,
// which a reload drops.
class TPageLink : public QObject {
  Q_OBJECT
 public:
  explicit TPageLink(QObject* parent = nullptr) : QObject(parent) {}
  void Call(const QString& fn, const QJsonArray& args = {});
  void Reset();
  bool IsReady() const { return fReady; }

 public slots:
  void ready();
  void action(const QString& name);

 signals:
  void call(const QString& fn, const QJsonArray& args);
  void pageReady();
  void pageAction(const QString& name);

 private:
  bool fReady = false;
  QQueue<QPair<QString, QJsonArray>> fQueue;
};

class TPanelPage : public QWebEnginePage {
  Q_OBJECT
 public:
  explicit TPanelPage(QObject* parent);
  void Open(const QString& pageName);  // "dashboard.html"

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;

 private:
  QUrl fAllowed;
};

class TPanelView : public QWebEngineView {
  Q_OBJECT
 public:
  // `bridge` is published as `external`; the view owns its link.
  TPanelView(QObject* bridge, QWidget* parent = nullptr);
  TPageLink& Link() { return *fLink; }
  TPanelPage& Page() { return *fPage; }
  void Open(const QString& pageName);

 protected:
  void contextMenuEvent(QContextMenuEvent*) override {}

 private:
  TPanelPage* fPage;
  TPageLink* fLink;
  QWebChannel* fChannel;
};
