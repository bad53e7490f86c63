// cvcfg4: the Corvane control panel.
//
//   cvcfg4                                   the panel on the saved connections
//   cvcfg4 --check-connection URL USER [--ca-file FILE | --fingerprint SHA256]
//                                            password on stdin; no window
//   cvcfg4 --connect URL --user USER [trust options] [--screenshots DIR]
//                                            password on stdin; unsaved connection
#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTextStream>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <iostream>
#include <string>

#include "panel/connection.h"
#include "panel/core/gui_config.h"
#include "panel/main_window.h"
#include "panel/message_boxes.h"
#include "panel/screenshots.h"
#include "panel/web.h"

namespace {

// The exit status for --check-connection and for usage errors. 64 is used only for bad arguments.
enum TExit { kOk = 0, kRefused = 1, kUnreachable = 2, kUntrusted = 3, kUsage = 64 };

// Reads the first line of stdin, without a trailing CR. If stdin is closed, the password is "".
std::string ReadPasswordFromStdin() {
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Only the scheme, host and port are taken; a path is ignored. The port defaults to 8888. The
// target's caFile and fingerprint are left unchanged.
bool TargetFromUrl(const QString& text, TRpcTarget& target, QString& error) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") ||
      url.host().isEmpty()) {
    error = "not an http or https URL: " + text;
    return false;
  }
  target.protocol = url.scheme();
  target.host = url.host();
  target.port = url.port(8888);
  return true;
}

// One call, waited for with a local event loop.
TRpcResult CallAndWait(TRpcClient& client, const QString& path, const QString& method,
                       TRpcValue params = TRpcValue::MakeStruct()) {
  TRpcResult result;
  bool done = false;
  QEventLoop loop;
  client.Call(path, method, std::move(params), [&](const TRpcResult& r) {
    result = r;
    done = true;
    loop.quit();
  });
  // `done` handles a callback that runs inside Call itself. Without this check, quit would come
  // before exec and the loop would never end. The captured locals stay valid because this function
  // waits for the answer.
  if (!done) loop.exec();
  return result;
}

int Report(const TRpcResult& r) {
  using K = TRpcResult::TKind;
  // Refused and Blocked both exit with 1. Any other failed kind is reported as unreachable.
  switch (r.kind) {
    case K::Untrusted:
      std::printf("certificate not trusted: SHA-256 %s (%s)\n", qPrintable(r.fingerprint),
                  qPrintable(r.message));
      return kUntrusted;
    case K::Refused:
      std::printf("refused: %s\n", qPrintable(r.message.isEmpty() ? "no reason given" : r.message));
      return kRefused;
    case K::Blocked:
      std::printf("refused: %s\n", qPrintable(r.message));
      return kRefused;
    default:
      std::printf("unreachable: %s\n", qPrintable(r.message));
      return kUnreachable;
  }
}

int CheckConnection(const TRpcTarget& target, const QString& user, const QString& password) {
  TRpcClient client;
  client.SetTarget(target);
  TRpcValue login = TRpcValue::MakeStruct();
  login.Set("username", user.toStdString());
  login.Set("password", password.toStdString());
  // Login succeeds only when init answers with a non-empty "sid". Any other answer is reported
  // through Report.
  const TRpcResult init = CallAndWait(client, "/control", "init", login);
  if (!init.Ok() || init.Text("sid").isEmpty()) return Report(init);
  client.SetSessionId(init.Text("sid"));
  TRpcValue what = TRpcValue::MakeStruct();
  what.Set("what", "tick");
  const TRpcResult info = CallAndWait(client, "/info", "get", what);
  // Logout runs even when /info failed, and its answer is ignored.
  CallAndWait(client, "/control", "logout");
  if (!info.Ok()) return Report(info);
  std::printf("ok: up %s\n", qPrintable(info.Text("lt")));
  return kOk;
}

}  // namespace

int main(int argc, char* argv[]) {
  RegisterResourceScheme();
  QApplication app(argc, argv);
  QApplication::setApplicationName("cvcfg4");
  QApplication::setOrganizationName("corvane");

  QCommandLineParser parser;
  parser.setApplicationDescription("Corvane Control Panel");
  parser.addHelpOption();
  const QCommandLineOption check("check-connection", "Log in once and report (URL USER).");
  const QCommandLineOption connectTo("connect", "Log in on an unsaved connection.", "URL");
  const QCommandLineOption user("user", "User name for --connect.", "USER");
  const QCommandLineOption caFile("ca-file", "Authorities that sign the server's certificate.",
                                  "FILE");
  const QCommandLineOption fingerprint("fingerprint", "The server certificate's SHA-256.",
                                       "SHA256");
  const QCommandLineOption screenshots("screenshots", "Write every screen's picture and text.",
                                       "DIR");
  parser.addOptions({check, connectTo, user, caFile, fingerprint, screenshots});
  parser.process(app);

  // The trust options are read before either mode, so --check-connection and --connect both use
  // them.
  TRpcTarget target;
  target.caFile = parser.value(caFile);
  target.fingerprint = parser.value(fingerprint);

  // This mode returns before the settings are loaded, so no file is read or written and no window
  // appears.
  if (parser.isSet(check)) {
    const QStringList args = parser.positionalArguments();
    QString error;
    if (args.size() != 2 || !TargetFromUrl(args[0], target, error)) {
      std::fprintf(stderr, "usage: cvcfg4 --check-connection URL USER%s\n",
                   error.isEmpty() ? "" : qPrintable(" (" + error + ")"));
      return kUsage;
    }
    return CheckConnection(target, args[1], QString::fromStdString(ReadPasswordFromStdin()));
  }

  TGuiConfig config(TGuiConfig::DefaultFolder() + "gui_config.xml");
  // The callback is installed before Load, so problems found while loading appear as message
  // boxes.
  config.SetErrorCallback(
      [](const std::string& message) { ErrorBox(nullptr, QString::fromStdString(message)); });
  config.Load();
  TMainWindow window(config);
  window.show();

  if (!parser.isSet(connectTo)) {
    // The saved connection is tried 500 ms after the dashboard page's first pageReady.
    // SingleShotConnection keeps later pageReady signals from connecting again.
    QObject::connect(
        &window.Dashboard().Link(), &TPageLink::pageReady, &window,
        [&window] { QTimer::singleShot(500, &window, [&window] { window.ConnectSaved(); }); },
        Qt::SingleShotConnection);
    return app.exec();
  }

  QString error;
  if (!TargetFromUrl(parser.value(connectTo), target, error) || !parser.isSet(user)) {
    std::fprintf(stderr, "usage: cvcfg4 --connect URL --user USER (%s)\n", qPrintable(error));
    return kUsage;
  }
  // The password is read only after the window has been shown.
  const QString password = QString::fromStdString(ReadPasswordFromStdin());
  QElapsedTimer started;
  started.start();
  if (parser.isSet(screenshots)) {
    // The tour connects itself after its disconnected screens.
    window.Connection().SetDetails(target, parser.value(user), password);
    window.setWindowTitle("Corvane Control Panel (" + target.host + ")");
    // `code` stays 1 if the event loop ends before the tour has run.
    int code = 1;
    // The tour starts from inside the event loop, after the window is up, and its result becomes
    // the exit status.
    QTimer::singleShot(0, &window, [&] {
      code = RunScreenshotTour(window, parser.value(screenshots));
      window.close();
      app.exit(code);
    });
    app.exec();
    return code;
  }
  QObject::connect(
      &window, &TMainWindow::dashboardShowedStatus, &window,
      [&started] {
        std::printf("dashboard ready after %lld ms\n", static_cast<long long>(started.elapsed()));
        std::fflush(stdout);
      },
      Qt::SingleShotConnection);
  // Connects once, on the dashboard's first pageReady. The captured locals belong to main and
  // outlive app.exec.
  QObject::connect(
      &window.Dashboard().Link(), &TPageLink::pageReady, &window,
      [&] { window.ConnectWith(target.host, target, parser.value(user), password); },
      Qt::SingleShotConnection);
  return app.exec();
}
