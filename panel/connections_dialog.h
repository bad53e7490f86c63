// "Connections": the saved connections, edited in place. Leaving an entry
// validates and saves it; "Login" makes the selected one active.
// Passwords go to the desktop's secret store when "Remember password" is
// ticked (the box is disabled without a store); otherwise the one typed is
// used for this run only.
#pragma once

#include <QDialog>

#include "panel/core/gui_config.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;

class TConnectionsDialog : public QDialog {
  Q_OBJECT
 public:
  TConnectionsDialog(TGuiConfig& config, QWidget* parent = nullptr);
  bool LoginRequested() const { return fLogin; }
  QString EnteredPassword() const { return fPassword; }

 protected:
  void done(int result) override;

 private:
  void Show(int row);
  // Validates and stores the shown entry; false (with a message) when invalid.
  bool Store();
  void Add();
  void Remove();

  TGuiConfig& fConfig;
  QListWidget* fList;
  QLineEdit *fName, *fHost, *fUser, *fPass, *fCaFile;
  QSpinBox* fPort;
  QComboBox* fProtocol;
  QCheckBox* fRemember;
  QLabel* fFingerprint;
  QPushButton *fDelete, *fForget;
  int fShown = -1;
  bool fLogin = false;
  bool fStoring = false;
  QString fPassword;
};
