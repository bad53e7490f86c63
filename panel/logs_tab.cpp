/*
 * The Logs tab as four QTreeWidget lists, one per source, kept in the same order in kSources,
 * kCaptions and fLists so that a tab index selects all three. Append splits a "/logs" answer with
 * SplitLogRows, colours each row by the rules given to SetRules and keeps at most kLogRowLimit
 * rows. Each list's context menu copies or saves the selected rows, selects all, clears, or writes
 * every row to a file opened in the desktop's handler for text.
 */
#include "panel/logs_tab.h"

#include <sys/stat.h>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QMenu>
#include <QTemporaryFile>
#include <QTreeWidget>
#include <QUrl>

#include "panel/message_boxes.h"

namespace {
constexpr TLogSource kSources[4] = {TLogSource::Proxy, TLogSource::System, TLogSource::Php,
                                    TLogSource::Mta};
constexpr const char* kCaptions[4] = {"Proxy", "System", "PHP", "MTA"};

// Unpacks 0xRRGGBB. Any bits above the low 24 are ignored.
QColor Rgb(uint32_t rgb) {
  return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}
}  // namespace

TLogsTab::TLogsTab(QWidget* parent) : QTabWidget(parent) {
  for (int i = 0; i < 4; ++i) {
    auto* list = new QTreeWidget(this);
    // The header is "Type" followed by the source's captions.
    QStringList headers{"Type"};
    for (const std::string& c : LogColumns(kSources[i])) headers << QString::fromStdString(c);
    list->setHeaderLabels(headers);
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    list->header()->setStretchLastSection(true);
    connect(list, &QWidget::customContextMenuRequested, this,
            [this, list](const QPoint& at) { ShowMenu(list, at); });
    fLists[i] = list;
    addTab(list, kCaptions[i]);
  }
}

// qBound maps currentIndex's -1 (no current tab) to the first source.
TLogSource TLogsTab::Visible() const {
  return kSources[qBound(0, currentIndex(), 3)];
}

QString TLogsTab::SourceName(TLogSource source) {
  switch (source) {
    case TLogSource::System:
      return "system";
    case TLogSource::Php:
      return "php";
    case TLogSource::Mta:
      return "mta";
    default:
      return "proxy";
  }
}

// Any source not in kSources falls back to the Proxy list.
QTreeWidget* TLogsTab::List(TLogSource source) const {
  for (int i = 0; i < 4; ++i) {
    if (kSources[i] == source) return fLists[i];
  }
  return fLists[0];
}

void TLogsTab::Append(TLogSource source, const QString& text) {
  QTreeWidget* list = List(source);
  const std::string bytes = text.toStdString();
  const auto rows = SplitLogRows(bytes, source);
  if (rows.empty()) return;
  // Updates stay off while the batch is added and trimmed, so the list repaints only once.
  list->setUpdatesEnabled(false);
  QList<QTreeWidgetItem*> items;
  // Only the newest rows can stay; older ones are never built.
  const size_t first = rows.size() > kLogRowLimit ? rows.size() - kLogRowLimit : 0;
  for (size_t r = first; r < rows.size(); ++r) {
    QStringList cells;
    for (const std::string& cell : rows[r]) cells << QString::fromStdString(cell);
    auto* item = new QTreeWidgetItem(cells);
    // `rows[r]` is never empty, because SplitLogRows always keeps field 0. A matching rule sets
    // foreground and background on every column.
    if (const auto rule = MatchLogRule(fRules, rows[r].back())) {
      for (int c = 0; c < item->columnCount(); ++c) {
        item->setForeground(c, Rgb(rule->color));
        item->setBackground(c, Rgb(rule->background));
      }
    }
    items << item;
  }
  list->addTopLevelItems(items);
  // The oldest items are at the top. Example: 450 old rows plus 100 new give 550, so the first 50
  // are deleted.
  while (static_cast<size_t>(list->topLevelItemCount()) > kLogRowLimit) {
    delete list->takeTopLevelItem(0);
  }
  list->setUpdatesEnabled(true);
  // The list holds at least one item here, because `rows` was not empty.
  list->scrollToItem(list->topLevelItem(list->topLevelItemCount() - 1));
}

void TLogsTab::ClearAll() {
  for (QTreeWidget* list : fLists) list->clear();
}

// Each item becomes its cells joined by TAB and ended by LF.
QString TLogsTab::RowsText(const QList<QTreeWidgetItem*>& items) {
  QString text;
  for (const QTreeWidgetItem* item : items) {
    QStringList cells;
    for (int c = 0; c < item->columnCount(); ++c) cells << item->text(c);
    text += cells.join('\t') + '\n';
  }
  return text;
}

void TLogsTab::ShowMenu(QTreeWidget* list, const QPoint& at) {
  QMenu menu(this);
  QAction* copy = menu.addAction("Copy selected to Clipboard");
  QAction* save = menu.addAction("Save selected to file");
  QAction* all = menu.addAction("Select all");
  QAction* clear = menu.addAction("Clear");
  QAction* snapshot = menu.addAction("Open snapshot in Notepad");
  // exec returns null when the menu is dismissed, which matches no action, so nothing happens.
  QAction* chosen = menu.exec(list->viewport()->mapToGlobal(at));
  if (chosen == copy) {
    QApplication::clipboard()->setText(RowsText(list->selectedItems()));
  } else if (chosen == save) {
    const QString name = QFileDialog::getSaveFileName(this, "Save selected to file", {},
                                                      "Text files (*.txt);;All files (*)");
    if (name.isEmpty()) return;
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      ErrorBox(this, "Can't write " + name + ": " + file.errorString());
      return;
    }
    file.write(RowsText(list->selectedItems()).toUtf8());
  } else if (chosen == all) {
    list->selectAll();
  } else if (chosen == clear) {
    list->clear();
  } else if (chosen == snapshot) {
    // The snapshot takes every row, not only the selected ones.
    QList<QTreeWidgetItem*> items;
    for (int i = 0; i < list->topLevelItemCount(); ++i) items << list->topLevelItem(i);
    // Owner-only file (QTemporaryFile makes it 0600); it stays for the editor.
    QTemporaryFile file(QDir::tempPath() + "/corvane-log-XXXXXX.txt");
    // Without this, the file would be deleted when `file` goes out of scope, before the editor can
    // read it.
    file.setAutoRemove(false);
    if (!file.open()) {
      ErrorBox(this, "Can't create a temporary file: " + file.errorString());
      return;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(RowsText(items).toUtf8());
    file.close();
    // The file is opened with whatever the desktop uses for local files of this type.
    QDesktopServices::openUrl(QUrl::fromLocalFile(file.fileName()));
  }
}
