#include "monitors/monitorareawidget.h"

#include <cmath>
#include <cstdlib>

#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QResizeEvent>
#include <QScreen>
#include <QTimerEvent>
#include <QWheelEvent>

#include "common/keycodes.h"
#include "common/logger.h"
#include "monitors/hidpi.h"
#include "ui/screenshotsaver.h"

namespace {
constexpr int sendSizeDelayMs = 500;
// A device size within this many pixels of the area is drawn unscaled and
// left to the painter, close to one remote pixel per device pixel.
constexpr int preScaleThreshold = 8;
// High-resolution wheel deltas are sent in steps of this size, halved.
constexpr int wheelStep = 80;
const QColor letterboxColor(0xcc, 0xcc, 0xcc);
}

MonitorAreaWidget::MonitorAreaWidget(const QImage& frameImage, QWidget* parent, Qt::WindowFlags f)
    : QWidget(parent, f)
    , image(&frameImage)
{
    static const int urlListType = qRegisterMetaType<QList<QUrl>>("QList<QUrl>");
    Q_UNUSED(urlListType);
    hide();
    setMouseTracking(true);
    setContentsMargins(0, 0, 0, 0);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAcceptDrops(true);
}

MonitorAreaWidget::~MonitorAreaWidget()
{
    stopSendSizeTimer();
}

void MonitorAreaWidget::setMark(int newMark)
{
    mark = newMark;
    if (mark)
        setVisible(true);
}

void MonitorAreaWidget::setMonitorArea(const QRect& rect)
{
    if (rect.left() == monitorArea.left() && rect.top() == monitorArea.top()
        && rect.right() == monitorArea.right() && rect.bottom() == monitorArea.bottom())
        return;
    monitorArea = rect;
    repaint();
}

QRect MonitorAreaWidget::getMonitorArea() const
{
    return monitorArea;
}

const QImage* MonitorAreaWidget::getImage() const
{
    return image;
}

void MonitorAreaWidget::releaseImage()
{
    image = nullptr;
    frameLock = nullptr;
    displayPrimaryDestroyHl();
}

void MonitorAreaWidget::setFrameLock(std::mutex* lock)
{
    frameLock = lock;
}

void MonitorAreaWidget::setImageOffset(QPoint offset)
{
    imageOffset = offset;
}

QPoint MonitorAreaWidget::getImageOffset() const
{
    return imageOffset;
}

void MonitorAreaWidget::setMouseOffset(QPoint offset)
{
    mouseOffset = offset;
}

QPoint MonitorAreaWidget::getMouseOffset() const
{
    return mouseOffset;
}

void MonitorAreaWidget::setTransformationMode(Qt::TransformationMode mode)
{
    transformationMode = mode;
}

Qt::TransformationMode MonitorAreaWidget::getTransformationMode() const
{
    return transformationMode;
}

bool MonitorAreaWidget::canDraw() const
{
    return mark && image && !monitorArea.isEmpty();
}

bool MonitorAreaWidget::fitsDevicePixels() const
{
    // A window sized to its area has the area's size in device pixels, up to
    // the rounding of its logical size at a fractional pixel ratio.
    const qreal dpr = devicePixelRatioF();
    return std::abs(width() * dpr - monitorArea.width()) < 1.0 && std::abs(height() * dpr - monitorArea.height()) < 1.0;
}

void MonitorAreaWidget::invalidate(int x, int y, int w, int h)
{
    if (!mark || !image) {
        qlog(LOG_DEBUG, "invalidate widget skipped as display isn't marked\n");
        return;
    }
    const QRect changed = QRect(x, y, w, h).translated(-imageOffset).intersected(monitorArea);
    if (changed.isEmpty())
        return;
    const QRect local = changed.translated(-monitorArea.topLeft());
    const qreal dpr = devicePixelRatioF();
    if (dpr != std::floor(dpr) && fitsDevicePixels()) {
        // Whole logical pixels around the changed device pixels, one more on
        // each side for the backing store's rounding back to device pixels.
        const QRect cover = QRectF(QPointF(local.topLeft()) / dpr, QSizeF(local.size()) / dpr).toAlignedRect();
        repaint(cover.adjusted(-1, -1, 1, 1) & rect());
        return;
    }
    repaint(scaleAdaptor.toWidgetRect(local));
}

void MonitorAreaWidget::setCursorImage(const QImage& cursorImage, int x, int y)
{
    QPixmap pixmap = QPixmap::fromImage(cursorImage);
    QPoint hotSpot(x, y);
    if (QScreen* s = screen()) {
        pixmap.setDevicePixelRatio(s->devicePixelRatio());
        const QSize logical = HiDpi::mapSizeToDPR(QSize(x + 1, y + 1), s);
        hotSpot = QPoint(logical.width() - 1, logical.height() - 1);
    }
    setCursor(QCursor(pixmap, hotSpot.x(), hotSpot.y()));
    qlog(LOG_DEBUG, "cursor set (%d,%d) (%d,%d) -> (%d,%d) (%d, %d)\n", x, y, cursorImage.width(),
         cursorImage.height(), hotSpot.x(), hotSpot.y(), pixmap.width(), pixmap.height());
}

void MonitorAreaWidget::displayPrimaryDestroyHl()
{
    scaleAdaptor.reset();
    mark = 0;
    repaint();
}

void MonitorAreaWidget::getScreenshot(const QString& name)
{
    // The whole frame of the display, all its monitors; none once it has gone.
    QImage frame;
    if (image) {
        std::unique_lock<std::mutex> locker;
        if (frameLock)
            locker = std::unique_lock<std::mutex>(*frameLock);
        frame = image->copy();
    }
    ScreenshotSaver::save(name, frame, this);
}

void MonitorAreaWidget::sendNativeSize(QSize size, QScreen* screen)
{
    Q_UNUSED(screen);
    // Without a known area there is nothing the remote monitor could be
    // resized from.
    if (!canDraw() || size == sizeToSend)
        return;
    sizeToSend = size;
    scheduleSendSize();
}

void MonitorAreaWidget::scheduleSendSize()
{
    stopSendSizeTimer();
    sendSizeTimerId = startTimer(sendSizeDelayMs, Qt::CoarseTimer);
}

void MonitorAreaWidget::executeSendSize()
{
    stopSendSizeTimer();
    const QRect device = HiDpi::mapGeometryFromDPR(QRect(QPoint(0, 0), sizeToSend), screen());
    emit sizeUpdated(device.width() & ~1, device.height());
}

void MonitorAreaWidget::stopSendSizeTimer()
{
    if (sendSizeTimerId) {
        killTimer(sendSizeTimerId);
        sendSizeTimerId = 0;
    }
}

void MonitorAreaWidget::actualizeSizeToSend(const QSize& size)
{
    sizeToSend = size;
}

bool MonitorAreaWidget::event(QEvent* e)
{
    if (e->type() == QEvent::KeyPress) {
        emit keyPressed(nativeKeyCode(*static_cast<QKeyEvent*>(e)), 0);
        return true;
    }
    if (e->type() == QEvent::KeyRelease) {
        emit keyReleased(nativeKeyCode(*static_cast<QKeyEvent*>(e)), 0);
        return true;
    }
    return QWidget::event(e);
}

void MonitorAreaWidget::timerEvent(QTimerEvent* e)
{
    if (e->timerId() != sendSizeTimerId || !sendSizeTimerId) {
        QWidget::timerEvent(e);
        return;
    }
    executeSendSize();
    e->accept();
}

void MonitorAreaWidget::mousePressEvent(QMouseEvent* e)
{
    emit mousePressed(e->button(), e->buttons());
    e->accept();
}

void MonitorAreaWidget::mouseReleaseEvent(QMouseEvent* e)
{
    emit mouseReleased(e->button(), e->buttons());
    e->accept();
}

void MonitorAreaWidget::mouseDoubleClickEvent(QMouseEvent* e)
{
    emit mouseDoubleClicked();
    e->accept();
}

void MonitorAreaWidget::mouseMoveEvent(QMouseEvent* e)
{
    const QPoint p = e->localPos().toPoint();
    const QPoint a = scaleAdaptor.toAgent(p);
    qlog(LOG_DEBUG, "inputsPosition (%d,%d)->(%d,%d)\n", p.x(), p.y(), a.x(), a.y());
    emit mouseMoved(a + mouseOffset, e->buttons());
    e->accept();
}

void MonitorAreaWidget::scrollWheel(int& accumulator, int delta, bool vertical, Qt::MouseButtons buttons)
{
    if (delta == 0)
        return;
    accumulator += delta;
    while (std::abs(accumulator) >= wheelStep) {
        const int step = accumulator > 0 ? wheelStep : -wheelStep;
        const int sign = accumulator > 0 ? 1 : -1;
        accumulator -= step;
        int value = int(step * 0.5);
        if (value == 0)
            value = sign;
        emit mouseWheelScrolled(value, vertical, buttons);
    }
}

void MonitorAreaWidget::wheelEvent(QWheelEvent* e)
{
    const QPoint delta = e->angleDelta();
    const Qt::MouseButtons buttons = e->buttons();
    if (std::abs(delta.y()) == 120 || std::abs(delta.x()) == 120) {
        // Whole notches go out raw, the other axis with them.
        if (delta.y() != 0)
            emit mouseWheelScrolled(delta.y(), true, buttons);
        if (delta.x() != 0)
            emit mouseWheelScrolled(delta.x(), false, buttons);
    } else {
        scrollWheel(wheelAccumulatorY, delta.y(), true, buttons);
        scrollWheel(wheelAccumulatorX, delta.x(), false, buttons);
    }
    e->accept();
}

void MonitorAreaWidget::enterEvent(QEvent*)
{
}

void MonitorAreaWidget::leaveEvent(QEvent*)
{
}

void MonitorAreaWidget::paintEvent(QPaintEvent* e)
{
    e->accept();
    QPainter painter(this);

    if (!canDraw()) {
        // A filled rectangle, not an outlined one: at a pixel ratio above 1 an
        // outline of (0, 0)-(width - 1, height - 1) leaves the last device
        // rows uncovered, and opaque painting erases nothing underneath.
        painter.fillRect(rect(), Qt::black);
        qlog(LOG_DEBUG, "paintEvent flushed invalidated img (%d, %d, %d, %d)\n", 0, 0, width(), height());
        return;
    }

    std::unique_lock<std::mutex> locker;
    if (frameLock)
        locker = std::unique_lock<std::mutex>(*frameLock);
    scaleAdaptor.setScaled(monitorArea.size(), size(), false);
    qlog(LOG_DEBUG, "paintEvent setScaled %dx%d %dx%d\n", image->width(), image->height(), width(), height());

    // Drawn in device pixels the picture is a plain copy of the exposed part;
    // through the painter's scale it would be resampled pixel by pixel.
    if (fitsDevicePixels()) {
        const qreal dpr = devicePixelRatioF();
        const QRect exposed = e->rect();
        painter.scale(1.0 / dpr, 1.0 / dpr);
        const QRect device = QRectF(QPointF(exposed.topLeft()) * dpr, QSizeF(exposed.size()) * dpr).toAlignedRect();
        paintUnscaled(painter, device);
        qlog(LOG_DEBUG, "paintEvent img %dx%d -> (%d, %d, %d, %d)\n", image->width(), image->height(),
             exposed.x(), exposed.y(), exposed.width(), exposed.height());
        return;
    }

    if (!scaleAdaptor.isScaled()) {
        const QRect exposed = e->rect();
        paintUnscaled(painter, exposed);
        qlog(LOG_DEBUG, "paintEvent img %dx%d -> (%d, %d, %d, %d)\n", image->width(), image->height(),
             exposed.x(), exposed.y(), exposed.width(), exposed.height());
        return;
    }

    if (scaleAdaptor.needsBackground()) {
        painter.fillRect(rect(), letterboxColor);
        qlog(LOG_DEBUG, "paint background (%d,%d,%d,%d)\n", 0, 0, width(), height());
    }
    const QSize target = scaleAdaptor.scale(monitorArea.size());
    const QPoint pad = scaleAdaptor.padding();
    const QRect source = monitorArea.translated(imageOffset);
    const QRectF targetRect(pad.x(), pad.y(), target.width(), target.height());
    const QSize device = HiDpi::mapSizeFromDPR(size(), screen());
    const bool preScale = std::abs(monitorArea.width() - device.width()) > preScaleThreshold
                          || std::abs(monitorArea.height() - device.height()) > preScaleThreshold;
    // Enlarged, the painter's bilinear filter gives the picture a smoothly
    // pre-scaled copy would, and works out only the pixels being repainted:
    // no copy and scale of the whole area for every changed piece. Shrunk,
    // the copy's averaging filter keeps fine detail the painter would drop.
    const bool enlarged = target.width() >= source.width() && target.height() >= source.height();
    if ((!preScale || enlarged) && image->rect().contains(source)) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform,
                              preScale && transformationMode == Qt::SmoothTransformation);
        painter.drawImage(targetRect, *image, QRectF(source));
    } else {
        // a copy fills what lies outside the frame image with black
        QImage copy = image->copy(source);
        if (preScale)
            copy = copy.scaled(target, Qt::KeepAspectRatio, transformationMode);
        painter.drawImage(targetRect, copy, QRectF(0, 0, copy.width(), copy.height()));
    }
    qlog(LOG_DEBUG, "paintEvent scaled img %dx%d (%d,%d,%d,%d)->(%d,%d,%d,%d)\n", image->width(),
         image->height(), 0, 0, width(), height(), pad.x(), pad.y(), target.width(), target.height());
}

void MonitorAreaWidget::paintUnscaled(QPainter& painter, const QRect& target)
{
    // Straight from the frame image, no copy; what lies outside the area or
    // the image is black.
    const QPoint shift = monitorArea.topLeft() + imageOffset;
    const QRect wanted = target.translated(shift);
    const QRect source = wanted & monitorArea.translated(imageOffset) & image->rect();
    if (source != wanted)
        painter.fillRect(target, Qt::black);
    if (!source.isEmpty())
        painter.drawImage(source.topLeft() - shift, *image, source);
}

void MonitorAreaWidget::resizeEvent(QResizeEvent* e)
{
    qlog(LOG_DEBUG, "MonitorAreaWidget::resizeEvent %dx%d -> %dx%d\n", e->oldSize().width(),
         e->oldSize().height(), e->size().width(), e->size().height());
    sendNativeSize(e->size(), screen());
    e->accept();
    QWidget::resizeEvent(e);
}

void MonitorAreaWidget::dragEnterEvent(QDragEnterEvent* e)
{
    e->acceptProposedAction();
}

void MonitorAreaWidget::dropEvent(QDropEvent* e)
{
    const QMimeData* data = e->mimeData();
    if (data->hasText())
        emit textDropped(data->text());
    if (data->hasUrls())
        emit urlListDropped(data->urls());
    e->acceptProposedAction();
}
