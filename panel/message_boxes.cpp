/*
 * Shows modal message boxes with plain-text content. Error boxes pass through two flags, so only
 * one is open at a time and none appears while suppressed, and every error is logged whether it is
 * shown or not.
 */
#include "panel/message_boxes.h"

#include <QDebug>
#include <QMessageBox>

namespace {
bool gErrorOpen = false;
bool gSuppressed = false;

int Run(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  return box.exec();
}
}  // namespace

void SuppressErrorBoxes(bool suppress) {
  gSuppressed = suppress;
}

void ErrorBox(QWidget* parent, const QString& text, const QString& title) {
  qWarning().noquote() << "error:" << text;
  // The flag is global, so an error raised from the event loop inside an open box's exec is only
  // logged.
  if (gSuppressed || gErrorOpen) return;
  gErrorOpen = true;
  Run(parent, QMessageBox::Critical, title, text, QMessageBox::Ok);
  gErrorOpen = false;
}

bool ConfirmBox(QWidget* parent, const QString& text, const QString& title) {
  return Run(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}

void InfoBox(QWidget* parent, const QString& text, const QString& title) {
  Run(parent, QMessageBox::Information, title, text, QMessageBox::Ok);
}
