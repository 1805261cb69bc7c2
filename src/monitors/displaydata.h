#pragma once

#include <QImage>
#include <QMap>
#include <QObject>
#include <QPoint>

#include <memory>

#include "common/sharedframe.h"
#include "monitors/monitordata.h"

// One remote display: its monitors, its frame image, its offset (the minimum
// of its monitors' top-left corners) and the number of monitors it allows.
// The frame image is held in a shared frame and handed out by address, so it
// stays at one place for the display's lifetime; a connection thread may
// write changed pieces straight into it (getSharedFrame).
class DisplayData : public QObject
{
    Q_OBJECT

public:
    explicit DisplayData(QObject* parent = nullptr);
    ~DisplayData() override;

    void updateMonitors(int monitorsMax, const QMap<int, MonitorData>& monitors);
    void updateMonitorsMark(int mark);

    QImage* getPrimaryImage();
    void setPrimaryImage(const QImage& image);
    // Copies a changed piece of the remote picture into the frame image at (x, y).
    void updatePrimaryImage(int x, int y, const QImage& piece);
    // For a connection thread that writes into the frame image itself.
    std::shared_ptr<SharedFrame> getSharedFrame() const;

    const QMap<int, MonitorData>& getMonitorsData() const;
    const MonitorData* getMonitorData(int monitorIndex) const;

    QPoint getOffset() const;
    void setOffset(QPoint offset);

    int getMonitorsDataMax() const;
    void setMonitorsDataMax(int monitorsMax);

signals:
    void displayMonitorsMaxUpdated(int monitorsMax);
    void displayPrimaryImageUpdated(const QImage& newPrimaryImage);
    void displayOffsetUpdated(QPoint newOffset);
    void monitorsUpdated();
    void monitorCreated(int monitorIndex, const QImage& primaryImage);
    void monitorOffsetUpdated(int monitorIndex, const QPoint& offset);
    void monitorGeometryUpdated(int monitorIndex, const MonitorData& geometry);
    void monitorIsPrimaryUpdated(int monitorIndex, bool isPrimary);
    void monitorMarkUpdated(int monitorIndex, int mark);
    void monitorDestroyed(int monitorIndex);

private:
    std::shared_ptr<SharedFrame> frame;
    int monitorsMax = 0;
    QMap<int, MonitorData> monitors;
    QPoint offset;
};
