#pragma once

#include <QHash>
#include <QMargins>
#include <QRect>

#include "monitors/monitorareawidget.h"

class QScreen;

// The local top-level window of one RemoteApp window: shows the remote
// window's part of the session image and keeps what the window manager
// needs of it: its geometry in device (Dpl) and logical (Lpl) pixels, its
// Win32 style and show state, its resize margins per display scale and its
// title bar. Parts without remote pixels stay nearly transparent.
class WindowAreaWidget : public MonitorAreaWidget
{
    Q_OBJECT
public:
    // 1 when the frame colour test matched the window (thin system frame).
    enum ResizeMarginsValueType { Standard = 0, ThinFrame = 1 };

    WindowAreaWidget(int windowId, const QImage &image, QWidget *parent, Qt::WindowFlags flags);
    ~WindowAreaWidget() override;

    int getWindowId() const { return windowId; }

    QMargins getCurrentResizeMargins() const { return currentResizeMargins; }
    void setCurrentResizeMargins(const QMargins &margins);
    QMargins getResizeMargins(int scale) const;
    QMargins getResizeMargins(const QScreen *screen) const;
    void setResizeMargins(const QScreen *screen, const QMargins &margins);
    // The server's margins (negative components: not sent) merged into the
    // margins for the screen's scale; stored and returned.
    QMargins updateResizeMargins(const QScreen *screen, const QMargins &margins);
    void setResizeMarginsValueType(ResizeMarginsValueType type) { resizeMarginsValueType = type; }
    ResizeMarginsValueType getResizeMarginsValueType() const { return resizeMarginsValueType; }

    void setDplGeometry(const QRect &rect) { dplGeometry = rect; }
    QRect getDplGeometry() const { return dplGeometry; }
    QRect getDplClientArea() const;
    void setLplGeometry(const QRect &rect);
    QRect getLplGeometry() const { return lplGeometry; }

    void setWindowStyle(uint style) { windowStyle = style; }
    uint getWindowStyle() const { return windowStyle; }
    void setShowState(uint state) { showState = state; }
    uint getShowState() const { return showState; }

    void setScale(int value) { scale = value; }
    int getScale() const { return scale; }
    void setScaleToScreenScale(const QScreen *screen);

    int getTitleBarHeight() const;
    void setReady(bool value) { isReady = value; }
    bool ready() const { return isReady; }

    static int scaleToResizeMarginSize(int scale);
    static int getStandartResizeMarginSize(int scale);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int windowId;
    QHash<int, QMargins> resizeMargins;
    QMargins currentResizeMargins;
    QRect dplGeometry;
    QRect lplGeometry;
    uint windowStyle = 0;
    uint showState = 0;
    ResizeMarginsValueType resizeMarginsValueType = Standard;
    int scale = 100;
    bool isReady = false;
};
