#pragma once

#include <QMargins>
#include <QRect>

// A rectangle with its resize margins around it, and back.
inline QRect grownByMargins(const QRect &r, const QMargins &m)
{
    return QRect(QPoint(r.left() - m.left(), r.top() - m.top()), QPoint(r.right() + m.right(), r.bottom() + m.bottom()));
}

inline QRect shrunkByMargins(const QRect &r, const QMargins &m)
{
    return grownByMargins(r, QMargins(-m.left(), -m.top(), -m.right(), -m.bottom()));
}
