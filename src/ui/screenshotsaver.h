#pragma once

#include <QCoreApplication>

class QImage;
class QString;
class QWidget;

// Saves the picture of a remote monitor as a PNG file the user names in a save
// dialog, and remembers the folder chosen ("Screenshot/Dir" of the viewer's
// settings). GUI thread.
class ScreenshotSaver
{
    Q_DECLARE_TR_FUNCTIONS(ScreenshotSaver)

public:
    // `name` is passed on by the monitor window and not used.
    static void save(const QString& name, const QImage& image, QWidget* parent);
};
