#pragma once

#include "spice/spiceclient.h"

#include <QImage>
#include <QSize>
#include <QTimer>
#include <QVector>

#include <atomic>
#include <memory>

#include "common/sharedframe.h"

#include "spice/qspicechannel.h"

// Display channel: the primary surface as deep-copied image pieces (at most one
// per 16 ms, the bounding box of all damage) and the guest's monitor list,
// reported 100 ms after the last change. With a shared frame attached, the
// damage of each surface created after that is copied straight into the
// frame instead, and only its rectangle is reported. Lives in the GLib thread.
class QSpiceDisplayChannel : public QSpiceChannel
{
    Q_OBJECT
    friend class QSpiceDisplayHelper;

public:
    QSpiceDisplayChannel(void *channel, QSpiceSession *session);
    ~QSpiceDisplayChannel() override;

    // Any thread: applied at the next primary-surface creation.
    void setBandwidth(int bitrate) { m_bandwidth = bitrate; }
    void setMultimonModeEnabled(bool enabled) { m_multimon = enabled; }
    // Any thread: the frame that takes the damage of the next surfaces.
    void setSharedFrame(std::shared_ptr<SharedFrame> frame);

    static QImage::Format imageFormatToQt(int format);

signals:
    void primaryImageCreated(const QImage &primaryImage);
    void primaryImageInvalidated(int x, int y, const QImage &image);
    void displayPrimaryDestroy();
    void displayInvalidate(int x, int y, int w, int h);
    void displayMark(int mark);
    void monitorsMaxChanged(int monitorsMax);
    void monitorsChanged(int id, int marked, const QSize &primaryDisplaySize, int monitorsMax,
                         const QVector<SpiceDisplayMonitorConfig> &monitorsConfig);

private:
    static void notifyMonitors(SpiceDisplayChannel *channel, GParamSpec *pspec, gpointer data);
    void refresh();
    void onMonitorsConfigChanged();
    void setPrimary(QImage *image);

    // Read once: the damage log line would otherwise look it up per rectangle.
    const int m_id;
    QImage *m_primary = nullptr;
    std::shared_ptr<SharedFrame> m_frame;
    // The current surface's damage goes into m_frame.
    bool m_direct = false;
    QTimer m_refreshTimer;
    QRect m_dirty;
    std::atomic<int> m_bandwidth{-1};
    QTimer *m_monitorsTimer;
    bool m_multimon = false;
    int m_monitorsMax = 0;
    SpiceDisplayPrimary m_primaryRecord{};
    QVector<SpiceDisplayMonitorConfig> m_monitors;
};

Q_DECLARE_METATYPE(SpiceDisplayMonitorConfig)
