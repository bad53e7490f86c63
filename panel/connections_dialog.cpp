/*
 * Edits the connection list of TGuiConfig in place: the list shows each entry's id, and the form
 * beside it holds the entry at fShown. Moving the selection calls Store to validate and save the
 * shown entry and, if that fails, moves the selection back; only then does Show fill the form from
 * the new row. fStoring marks selection changes the dialog makes itself so the row-change handler
 * ignores them. Login and Close both run Store before accepting; Login also records the row as
 * active and keeps the typed password in fPassword for the caller.
 */
#include "panel/connections_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "panel/core/validators.h"
#include "panel/message_boxes.h"
#include "panel/password_store.h"

namespace {
QString Q(const std::string& s) {
  return QString::fromStdString(s);
}
}  // namespace

TConnectionsDialog::TConnectionsDialog(TGuiConfig& config, QWidget* parent)
    : QDialog(parent), fConfig(config) {
  setWindowTitle("Connections");
  setObjectName("connections");
  fList = new QListWidget(this);
  fName = new QLineEdit(this);
  fHost = new QLineEdit(this);
  fPort = new QSpinBox(this);
  fPort->setRange(0, 65535);
  fProtocol = new QComboBox(this);
  fProtocol->addItems({"http", "https"});
  fUser = new QLineEdit(this);
  fPass = new QLineEdit(this);
  fPass->setEchoMode(QLineEdit::Password);
  fRemember = new QCheckBox("Remember password", this);
  // Without a secret store the box cannot be ticked, so no password is remembered.
  fRemember->setEnabled(TPasswordStore::Available());
  fCaFile = new QLineEdit(this);
  fFingerprint = new QLabel(this);
  fFingerprint->setTextFormat(Qt::PlainText);
  fFingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* form = new QFormLayout;
  form->addRow("Server Name", fName);
  form->addRow("Host or IP address", fHost);
  form->addRow("Port", fPort);
  form->addRow("Protocol", fProtocol);
  form->addRow("Username", fUser);
  form->addRow("Password", fPass);
  form->addRow("", fRemember);
  form->addRow("CA file", fCaFile);
  form->addRow("Certificate", fFingerprint);

  auto* add = new QPushButton("Add", this);
  fDelete = new QPushButton("Delete", this);
  fForget = new QPushButton("Forget password", this);
  auto* login = new QPushButton("Login", this);
  auto* close = new QPushButton("Close", this);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {add, fDelete, fForget, login, close}) buttons->addWidget(b);

  auto* top = new QHBoxLayout;
  top->addWidget(fList, 1);
  top->addLayout(form, 2);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(buttons);

  for (const auto& c : fConfig.Connections()) fList->addItem(Q(c.id));
  connect(add, &QPushButton::clicked, this, &TConnectionsDialog::Add);
  connect(fDelete, &QPushButton::clicked, this, &TConnectionsDialog::Remove);
  // Forgetting clears the password in the secret store and any old pass/key attributes of the
  // entry, then saves the entry with remember off.
  connect(fForget, &QPushButton::clicked, this, [this] {
    if (fShown < 0) return;
    const auto c = fConfig.Connection(fShown);
    TPasswordStore::Remove(TPasswordStore::Account(Q(c.user), Q(c.host), c.port));
    fConfig.ForgetLegacyPassword(fShown);
    auto changed = c;
    changed.remember = false;
    fConfig.SetConnection(fShown, changed);
    fConfig.Save();
    fPass->clear();
    fRemember->setChecked(false);
  });
  connect(login, &QPushButton::clicked, this, [this] {
    // An empty password stops the login before anything is stored or made active.
    if (fPass->text().isEmpty()) {
      ErrorBox(this, "Please enter Password");
      fPass->setFocus();
      return;
    }
    if (!Store()) return;
    fConfig.SetActive(fList->currentRow());
    fConfig.Save();
    fLogin = true;
    fPassword = fPass->text();
    accept();
  });
  // A double click logs in through the same checks as the button.
  connect(fList, &QListWidget::itemDoubleClicked, login, &QPushButton::click);
  connect(close, &QPushButton::clicked, this, [this] {
    if (Store()) accept();
  });
  connect(fList, &QListWidget::currentRowChanged, this, [this](int row) {
    // Ignores changes the dialog makes with fStoring set, and a re-selection of the row already
    // shown.
    if (fStoring || row == fShown) return;
    if (fShown >= 0 && !Store()) {
      // Puts the selection back on the invalid entry; fStoring keeps this change from running the
      // handler again.
      fStoring = true;
      fList->setCurrentRow(fShown);
      fStoring = false;
      return;
    }
    Show(row);
  });
  // Fires currentRowChanged while fShown is still -1, so the handler shows the active entry
  // without storing anything.
  fList->setCurrentRow(static_cast<int>(fConfig.Active()));
}

void TConnectionsDialog::Show(int row) {
  fShown = row;
  const auto c = fConfig.Connection(row);
  fName->setText(Q(c.id));
  fHost->setText(Q(c.host));
  fPort->setValue(c.port);
  fProtocol->setCurrentText(Q(c.protocol));
  fUser->setText(Q(c.user));
  // The box is ticked only when the entry says remember and a store exists; the password is read
  // from the store only for remembered entries, otherwise the field starts empty.
  fRemember->setChecked(c.remember && TPasswordStore::Available());
  QString password;
  if (c.remember) {
    if (auto stored = TPasswordStore::Read(TPasswordStore::Account(Q(c.user), Q(c.host), c.port))) {
      password = *stored;
    }
  }
  fPass->setText(password);
  fCaFile->setText(Q(c.caFile));
  fFingerprint->setText(c.fingerprint.empty() ? QString("not pinned") : Q(c.fingerprint));
  fDelete->setEnabled(fConfig.ConnectionCount() > 1);
}

bool TConnectionsDialog::Store() {
  if (fShown < 0) return true;
  const struct {
    QLineEdit* edit;
    const char* label;
  } required[] = {{fName, "Server Name"}, {fHost, "Host or IP address"}, {fUser, "Username"}};
  for (const auto& r : required) {
    if (r.edit->text().trimmed().isEmpty()) {
      ErrorBox(this, QString("Please enter ") + r.label);
      r.edit->setFocus();
      return false;
    }
  }
  const std::string nameError = PanelCheck::ConnectionNameError(fName->text().toStdString());
  if (!nameError.empty()) {
    ErrorBox(this, Q(nameError));
    fName->setFocus();
    return false;
  }
  auto c = fConfig.Connection(fShown);
  // Compares against the saved entry before it is overwritten; changing host, port or protocol
  // drops the pinned fingerprint.
  const bool detailsChanged = Q(c.host) != fHost->text().trimmed() || c.port != fPort->value() ||
                              Q(c.protocol) != fProtocol->currentText();
  c.id = fName->text().trimmed().toStdString();
  c.host = fHost->text().trimmed().toStdString();
  c.port = fPort->value();
  c.protocol = fProtocol->currentText().toStdString();
  c.user = fUser->text().trimmed().toStdString();
  c.caFile = fCaFile->text().trimmed().toStdString();
  if (detailsChanged) c.fingerprint.clear();  // a pin belongs to one server
  const QString account = TPasswordStore::Account(Q(c.user), Q(c.host), c.port);
  // remember is saved as true only if writing to the store succeeded; an unticked box also deletes
  // any stored password for the new user/host/port account.
  c.remember = fRemember->isChecked() && TPasswordStore::Write(account, fPass->text());
  if (!fRemember->isChecked()) TPasswordStore::Remove(account);
  fConfig.SetConnection(fShown, c);
  fConfig.Save();
  // Keeps the list text in step with the stored id.
  if (QListWidgetItem* item = fList->item(fShown)) item->setText(Q(c.id));
  return true;
}

void TConnectionsDialog::Add() {
  if (!Store()) return;
  const size_t index = fConfig.AddConnection();
  fConfig.Save();
  fList->addItem("[New Connection]");
  // With fShown at -1 the row-change handler skips Store, since the entry was just stored, and
  // goes straight to Show.
  fShown = -1;
  fList->setCurrentRow(static_cast<int>(index));
  Show(static_cast<int>(index));
}

void TConnectionsDialog::Remove() {
  if (fShown < 0 || fConfig.ConnectionCount() <= 1) return;
  const auto c = fConfig.Connection(fShown);
  // Entries whose id contains '[', such as a new one, are deleted without asking.
  if (c.id.find('[') == std::string::npos && !ConfirmBox(this, "Are you sure?")) return;
  const int row = fShown;
  fConfig.RemoveConnection(row);
  // The entry that followed the removed one becomes active, or the new last one; example: removing
  // row 2 of 3 leaves 2 entries and min(2, 1) makes row 1 active.
  fConfig.SetActive(std::min<size_t>(row, fConfig.ConnectionCount() - 1));
  fConfig.Save();
  fShown = -1;
  // takeItem moves the current row; fStoring stops that change from storing or showing a shifted
  // entry.
  fStoring = true;
  delete fList->takeItem(row);
  fStoring = false;
  const int next = static_cast<int>(fConfig.Active());
  fList->setCurrentRow(next);
  Show(next);
}

void TConnectionsDialog::done(int result) {
  // Escape cancels without validating.
  QDialog::done(result);
}
