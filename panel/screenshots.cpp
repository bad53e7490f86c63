/*
 * Walks the main window through a fixed sequence of screens and, for each, saves a PNG grab and a
 * text file of what is visible. All waiting is done by polling: WaitFor runs short nested event
 * loops until a condition holds, so network answers, page scripts and timers keep running while
 * the tour code stays a straight sequence. VisibleText walks the widget tree through Collect,
 * which turns each known widget kind into lines of text and orders the children of other
 * containers top to bottom, then left to right. Web views add their page body text, fetched by
 * script.
 */
#include "panel/screenshots.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTextStream>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <functional>

#include "panel/logs_tab.h"
#include "panel/main_window.h"
#include "panel/web.h"

namespace {

// The default limit for every wait; it matches the 10 s named in the failure message of
// RunScreenshotTour.
constexpr int kReadyMs = 10000;

// Lets the event loop run until `ready` holds or the time is up.
bool WaitFor(const std::function<bool()>& ready, int ms = kReadyMs) {
  QElapsedTimer clock;
  clock.start();
  // Each round runs a fresh event loop for 50 ms, so `ready` is checked about twenty times a
  // second. The limit is only checked between rounds, so a wait can run up to one round past `ms`.
  while (!ready()) {
    if (clock.elapsed() > ms) return false;
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// A fixed pause with the event loop running, so pending layout and paint events are handled before
// a grab.
void Settle(int ms = 300) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

QString PageText(TPanelView& view) {
  QString text;
  // runJavaScript answers asynchronously. The lambda writes to these locals by reference, and
  // WaitFor blocks until it has run or 5 s have passed; on a time-out the text stays empty.
  bool done = false;
  // A fixed probe: nothing of it comes from data.
  view.page()->runJavaScript("document.body ? document.body.innerText : ''",
                             [&](const QVariant& v) {
                               text = v.toString();
                               done = true;
                             });
  WaitFor([&] { return done; }, 5000);
  return text;
}

// Hidden widgets and their whole subtrees are skipped. The order of the casts matters: QCheckBox
// is tested before QAbstractButton, so check boxes get their "[x] " or "[ ] " prefix.
void Collect(QWidget* w, QStringList& out) {
  if (!w->isVisible()) return;
  if (auto* view = qobject_cast<TPanelView*>(w)) {
    out << PageText(*view);
    return;
  }
  if (auto* tabs = qobject_cast<QTabBar*>(w)) {
    QStringList captions;
    for (int i = 0; i < tabs->count(); ++i) {
      // The current tab is bracketed; for example, tabs "Dashboard" and "Logs" with Logs current
      // give "Dashboard\t[Logs]".
      captions << (i == tabs->currentIndex() ? "[" + tabs->tabText(i) + "]" : tabs->tabText(i));
    }
    out << captions.join('\t');
    return;
  }
  if (auto* tree = qobject_cast<QTreeWidget*>(w)) {
    QStringList header;
    // The header line comes first, then one tab-joined line per top-level item; child items are
    // not listed.
    for (int c = 0; c < tree->columnCount(); ++c) header << tree->headerItem()->text(c);
    out << header.join('\t');
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
      QStringList cells;
      for (int c = 0; c < tree->columnCount(); ++c) cells << tree->topLevelItem(i)->text(c);
      out << cells.join('\t');
    }
    return;
  }
  if (auto* list = qobject_cast<QListWidget*>(w)) {
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return;
  }
  if (auto* check = qobject_cast<QCheckBox*>(w)) {
    out << QString(check->isChecked() ? "[x] " : "[ ] ") + check->text();
    return;
  }
  if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    out << button->text();
    return;
  }
  if (auto* label = qobject_cast<QLabel*>(w)) {
    if (!label->text().isEmpty()) out << label->text();
    return;
  }
  if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    // A password field shows "****" only when it is not empty, so an empty one still gives an
    // empty line, which VisibleText then drops.
    out << (edit->echoMode() == QLineEdit::Password && !edit->text().isEmpty() ? "****"
                                                                               : edit->text());
    return;
  }
  if (auto* combo = qobject_cast<QComboBox*>(w)) {
    out << combo->currentText();
    return;
  }
  // This is the fallback for plain containers. stable_sort keeps the order returned by
  // findChildren for widgets at the same position.
  QList<QWidget*> children = w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  std::stable_sort(children.begin(), children.end(), [](QWidget* a, QWidget* b) {
    return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x();
  });
  for (QWidget* child : children) {
    // Separate windows such as dialogs are left out here; WriteDialog writes them on their own.
    if (!child->isWindow()) Collect(child, out);
  }
}

// Returns false if the image or the text file cannot be written. The "screen <name>" line goes to
// stdout only after both files exist.
bool Write(QWidget* window, const QString& dir, const QString& name) {
  Settle();
  const QString base = QDir(dir).filePath(name);
  if (!window->grab().save(base + ".png")) return false;
  QFile file(base + ".txt");
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  QTextStream out(&file);
  out << window->windowTitle() << '\n' << VisibleText(window) << '\n';
  std::printf("screen %s\n", name.toUtf8().constData());
  std::fflush(stdout);
  return true;
}

// Opens a dialog with `open`, writes it once visible, and cancels it. A
// timer looks for the dialog, so this works for dialogs that open at once
// (their exec runs the timer) and for ones opened by a later answer.
bool WriteDialog(const std::function<void()>& open, const QString& dir, const QString& name) {
  // The timer starts before open() because a modal exec() blocks inside open(); the timer then
  // fires from the dialog's own loop, writes the dialog, and reject() ends exec. `done` stops a
  // second tick from writing again. If no dialog appears within 10 s, `written` stays false.
  bool done = false, written = false;
  QTimer look;
  look.setInterval(50);
  QObject::connect(&look, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog || done) return;
    done = true;
    look.stop();
    written = Write(dialog, dir, name);
    dialog->reject();
  });
  look.start();
  open();
  WaitFor([&] { return done; });
  return written;
}

}  // namespace

QString VisibleText(QWidget* root) {
  QStringList out;
  Collect(root, out);
  // Drops empty lines, such as those from empty line edits or empty pages.
  out.removeAll(QString());
  return out.join('\n');
}

int RunScreenshotTour(TMainWindow& window, const QString& dir) {
  QDir().mkpath(dir);
  const auto fail = [](const char* screen) {
    std::fprintf(stderr, "screen %s not ready within 10 s\n", screen);
    return 1;
  };
  // The first screen needs the dashboard page's link ready and the connection mask still shown.
  if (!WaitFor([&] { return window.Dashboard().Link().IsReady(); })) return fail("disconnected");
  if (!window.MaskShown() || !Write(&window, dir, "disconnected")) return fail("disconnected");
  if (!WriteDialog([&] { window.ShowConnections(); }, dir, "connections")) {
    return fail("connections");
  }
  bool status = false, sessions = false;
  QObject::connect(&window, &TMainWindow::dashboardShowedStatus, [&] { status = true; });
  window.Connection().Connect();
  // Connecting must first make the window emit dashboardShowedStatus and then lift the mask.
  if (!WaitFor([&] { return status && !window.MaskShown(); })) return fail("dashboard");
  // The handler is connected only after Connect(). `sessions` stays true once any polled answer
  // holds "js".
  QObject::connect(&window.Connection(), &TPanelConnection::polled,
                   [&](const TRpcResult& r) { sessions = sessions || r.value.Find("js"); });
  if (!WaitFor([&] { return sessions; }) || !Write(&window, dir, "dashboard")) {
    return fail("dashboard");
  }
  for (const auto& [name, source] :
       {std::pair{"logs", TLogSource::Proxy}, std::pair{"logs-system", TLogSource::System}}) {
    // Each log screen selects the Logs tab and then the source's list. It waits until that list
    // has at least one row.
    window.Tabs().setCurrentWidget(&window.Logs());
    window.Logs().setCurrentWidget(window.Logs().List(source));
    if (!WaitFor([&] { return window.Logs().List(source)->topLevelItemCount() > 0; }) ||
        !Write(&window, dir, name)) {
      return fail(name);
    }
  }
  // Returns to the first tab so the about dialog opens over it. The connection is closed before
  // the tour returns 0.
  window.Tabs().setCurrentIndex(0);
  if (!WriteDialog([&] { window.ShowAbout(); }, dir, "about")) return fail("about");
  window.Connection().Close();
  return 0;
}
