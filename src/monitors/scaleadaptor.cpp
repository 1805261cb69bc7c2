#include "monitors/scaleadaptor.h"

#include <algorithm>
#include <cmath>

#include <QtGlobal>

namespace {
// Margin, in pixels on either side of the scale, of the neighbourhood into
// which a filtered scale spreads a changed rectangle.
constexpr int repaintMargin = 3;
}

ScaleAdaptor::ScaleAdaptor()
{
    reset();
}

void ScaleAdaptor::reset()
{
    scaled = false;
    stretch = false;
    factorX = 1.0;
    factorY = 1.0;
    factor = 1.0;
    pad = QPoint(0, 0);
}

void ScaleAdaptor::setScaled(const QSize& source, const QSize& target, bool stretchMode)
{
    // A source without area (a monitor not yet known) has no fit; identity
    // keeps every later conversion finite.
    if (source == target || source.width() <= 0 || source.height() <= 0) {
        reset();
        return;
    }
    scaled = true;
    stretch = stretchMode;
    factorX = double(target.width()) / source.width();
    factorY = double(target.height()) / source.height();
    factor = std::min(factorX, factorY);
    pad.setX(std::abs(qRound((factorX * source.width() - source.width() * factor) * 0.5)));
    pad.setY(std::abs(qRound((source.height() * factorY - source.height() * factor) * 0.5)));
}

bool ScaleAdaptor::needsBackground() const
{
    return !stretch && factorX != factorY;
}

QSize ScaleAdaptor::scale(const QSize& size) const
{
    if (!scaled)
        return size;
    if (stretch)
        return QSize(qRound(size.width() * factorX), qRound(size.height() * factorY));
    return QSize(qRound(size.width() * factor), qRound(size.height() * factor));
}

QPoint ScaleAdaptor::padding() const
{
    return stretch ? QPoint(0, 0) : pad;
}

QPoint ScaleAdaptor::toAgent(const QPoint& p) const
{
    if (!scaled)
        return p;
    if (stretch)
        return QPoint(qRound(p.x() / factorX), qRound(p.y() / factorY));
    return QPoint(qRound((p.x() - pad.x()) / factor), qRound((p.y() - pad.y()) / factor));
}

QPoint ScaleAdaptor::toWidget(const QPoint& p) const
{
    if (!scaled)
        return p;
    if (stretch)
        return QPoint(qRound(p.x() * factorX), qRound(p.y() * factorY));
    return QPoint(qRound(p.x() * factor) + pad.x(), qRound(p.y() * factor) + pad.y());
}

QRect ScaleAdaptor::toWidgetRect(const QRect& r) const
{
    if (!scaled)
        return r;
    const double fx = stretch ? factorX : factor;
    const double fy = stretch ? factorY : factor;
    const int left = int(std::trunc((r.x() - repaintMargin) * fx));
    const int top = int(std::trunc((r.y() - repaintMargin) * fy));
    // The far edges come from the far edges of the change with the same
    // margins as the near ones: a scaled width added to a truncated origin
    // ends up to a pixel short, and the filter's spread to the right and
    // below stayed on screen from the frame before.
    const int right = int(std::ceil((r.x() + r.width() + repaintMargin) * fx)) + repaintMargin - 1;
    const int bottom = int(std::ceil((r.y() + r.height() + repaintMargin) * fy)) + repaintMargin - 1;
    if (stretch)
        return QRect(QPoint(left - repaintMargin, top - repaintMargin), QPoint(right, bottom));
    // The pad enters the far edges twice; the region only has to cover the
    // change, and a larger one costs nothing but painting time.
    return QRect(QPoint(left + pad.x() - repaintMargin, top + pad.y() - repaintMargin),
                 QPoint(right + 2 * pad.x(), bottom + 2 * pad.y()));
}
