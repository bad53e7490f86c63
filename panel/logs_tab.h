// The Logs tab: four lists (Proxy, System, PHP, MTA) filled from "/logs"
// `get` for the visible one, at most 500 rows each, coloured by the
// settings' rules, with a context menu (copy, save, select all, clear, open
// a snapshot in the desktop's text editor).
#pragma once

#include <QTabWidget>
#include <vector>

#include "panel/core/gui_config.h"
#include "panel/core/log_rows.h"

class QTreeWidget;

class TLogsTab : public QTabWidget {
  Q_OBJECT
 public:
  explicit TLogsTab(QWidget* parent = nullptr);
  void SetRules(std::vector<TGuiConfig::TLogRule> rules) { fRules = std::move(rules); }
  // The source of the visible list and its "/logs" name.
  TLogSource Visible() const;
  static QString SourceName(TLogSource source);
  void Append(TLogSource source, const QString& text);
  void ClearAll();
  QTreeWidget* List(TLogSource source) const;

 private:
  void ShowMenu(QTreeWidget* list, const QPoint& at);
  static QString RowsText(const QList<class QTreeWidgetItem*>& items);

  std::vector<TGuiConfig::TLogRule> fRules;
  QTreeWidget* fLists[4] = {};
};
