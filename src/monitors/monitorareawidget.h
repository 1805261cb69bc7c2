#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QUrl>
#include <QWidget>

#include <mutex>

#include "monitors/scaleadaptor.h"

class QImage;
class QPainter;
class QScreen;

// The drawing and input surface of one remote monitor: paints the monitor's
// part of its display's frame image, fitted and letterboxed, and turns local
// input into signals in remote terms. Also the base of the RemoteApp window,
// which replaces only the painting.
class MonitorAreaWidget : public QWidget
{
    Q_OBJECT

public:
    MonitorAreaWidget(const QImage& image, QWidget* parent, Qt::WindowFlags f);
    ~MonitorAreaWidget() override;

    void setMark(int mark);
    void setMonitorArea(const QRect& rect);
    QRect getMonitorArea() const;
    const QImage* getImage() const;
    // Forgets the frame image (its display is going away): the widget paints
    // black from now on and never reads the image again.
    void releaseImage();
    // The lock a connection thread holds while it writes into the frame
    // image; painting holds it too. None by default.
    void setFrameLock(std::mutex* lock);

    void setImageOffset(QPoint offset);
    QPoint getImageOffset() const;
    void setMouseOffset(QPoint offset);
    QPoint getMouseOffset() const;
    void setTransformationMode(Qt::TransformationMode mode);
    Qt::TransformationMode getTransformationMode() const;

    // Connected by the session wiring.
    void invalidate(int x, int y, int w, int h);
    void setCursorImage(const QImage& image, int x, int y);
    void displayPrimaryDestroyHl();
    // The window's screenshot request: the save dialog over this widget.
    void getScreenshot(const QString& name);

    void sendNativeSize(QSize size, QScreen* screen);
    void scheduleSendSize();
    void executeSendSize();
    void stopSendSizeTimer();
    void actualizeSizeToSend(const QSize& size);

signals:
    void sizeUpdated(int w, int h);
    void textDropped(const QString& text);
    void urlListDropped(const QList<QUrl>& urlList);
    void mouseMoved(const QPoint& pos, Qt::MouseButtons state);
    void mousePressed(Qt::MouseButton button, Qt::MouseButtons state);
    void mouseReleased(Qt::MouseButton button, Qt::MouseButtons state);
    void mouseDoubleClicked();
    void mouseWheelScrolled(int angle, bool vertical, Qt::MouseButtons state);
    void keyPressed(quint32 nativeScanCode, quint32 nativeVirtualKey);
    void keyReleased(quint32 nativeScanCode, quint32 nativeVirtualKey);

protected:
    bool event(QEvent* e) override;
    void timerEvent(QTimerEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void enterEvent(QEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

    ScaleAdaptor scaleAdaptor;

private:
    // True when the widget has a picture to draw: marked, an image, an area.
    bool canDraw() const;
    // True when the widget's size in device pixels is the area's.
    bool fitsDevicePixels() const;
    // Draws the frame image one pixel per painter unit into `target` (area
    // coordinates in those units).
    void paintUnscaled(QPainter& painter, const QRect& target);
    void scrollWheel(int& accumulator, int delta, bool vertical, Qt::MouseButtons buttons);

    int mark = 0;
    Qt::TransformationMode transformationMode = Qt::SmoothTransformation;
    const QImage* image;
    std::mutex* frameLock = nullptr;
    QRect monitorArea;
    QSize sizeToSend;
    int sendSizeTimerId = 0;
    QPoint imageOffset;
    QPoint mouseOffset;
    int wheelAccumulatorX = 0;
    int wheelAccumulatorY = 0;
};
