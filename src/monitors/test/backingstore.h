#pragma once

#include <algorithm>
#include <cstdlib>

#include <QBackingStore>
#include <QImage>
#include <QString>
#include <QWidget>

// What a shown window's backing store holds: what the screen shows. A
// repaint that leaves out changed pixels shows as a difference from a fresh
// render of the window (QWidget::grab).
inline QImage shownOn(QWidget& window)
{
    QPaintDevice* device = window.backingStore()->paintDevice();
    if (device->devType() != QInternal::Image)
        return QImage();
    return static_cast<QImage*>(device)->convertToFormat(QImage::Format_RGB32).copy();
}

// The first pixel where two pictures differ by more than `tolerance` levels
// in a channel, or an empty text. Compared over the pixels both have: at a
// fractional ratio a grab may round the window's size down where the window
// rounded it up.
inline QString firstDifference(const QImage& a, const QImage& b, int tolerance = 0)
{
    if (std::abs(a.width() - b.width()) > 1 || std::abs(a.height() - b.height()) > 1)
        return QStringLiteral("size %1x%2 vs %3x%4").arg(a.width()).arg(a.height()).arg(b.width()).arg(b.height());
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) > tolerance || std::abs(qGreen(p) - qGreen(q)) > tolerance
                || std::abs(qBlue(p) - qBlue(q)) > tolerance)
                return QStringLiteral("%1,%2").arg(x).arg(y);
        }
    return QString();
}

inline QImage freshRender(QWidget& window)
{
    return window.grab().toImage().convertToFormat(QImage::Format_RGB32);
}
