// `--screenshots DIR`: visits every screen in a fixed order, waits until it
// shows its data, and writes DIR/<name>.png (a grab of the window) and
// DIR/<name>.txt (the window title, then the visible text top to bottom).
#pragma once

#include <QString>

class TMainWindow;

// Runs the tour and returns the exit code: 0, or 1 naming the first screen
// not ready within 10 s on stderr.
int RunScreenshotTour(TMainWindow& window, const QString& dir);

// The visible text of a widget tree, as the tour writes it.
QString VisibleText(class QWidget* root);
