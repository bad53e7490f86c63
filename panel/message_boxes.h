// The panel's message boxes. Texts are shown as plain text (service and file
// texts may look like HTML). One error box at a time: while one is open, a
// new error is dropped, so a failing poll never piles boxes up.
#pragma once

#include <QString>

class QWidget;

void ErrorBox(QWidget* parent, const QString& text, const QString& title = "Error");
bool ConfirmBox(QWidget* parent, const QString& text, const QString& title = "Please confirm...");
void InfoBox(QWidget* parent, const QString& text, const QString& title = "Please note...");
// Error boxes are not shown while suppressed (the connections dialog is open,
// or the panel runs without windows).
void SuppressErrorBoxes(bool suppress);
