#pragma once

#include <QMap>
#include <QVector>
#include <QWidget>

#include "monitors/monitordata.h"

class QButtonGroup;
class QHBoxLayout;
class QImage;
class QLabel;
class QVBoxLayout;
class MonitorItemWidget;

// One display group of the monitors dialog: a header with the display's
// primary size and one row per monitor the display allows.
class DisplayItemWidget : public QWidget
{
    Q_OBJECT
public:
    DisplayItemWidget(const QString& name, bool, QWidget* parent);

    void updatePrimarySize(int width, int height);
    void updateMonitorsMax(int n);
    void resetMonitorConfig();
    MonitorItemWidget* createMonitor(int i, const QImage& image);
    void updateMonitorGeometry(int i, const MonitorData& data);
    void updateMonitorIsPrimary(int i, bool isPrimary);
    void destroyMonitor(int i);
    MonitorItemWidget* getMonitor(int i) const;

    QMap<int, MonitorData> getMonitorsConfig() const;
    QMap<int, MonitorData> getMonitorsNewConfig() const;
    // False when a checked row holds a typed size that is not a positive number.
    bool getMonitorsNewConfig(QMap<int, MonitorData>& config) const;

private:
    QHBoxLayout* header;
    QLabel* nameLabel;
    QLabel* widthLabel;
    QLabel* heightLabel;
    QVBoxLayout* mainLayout;
    QMap<int, MonitorData> monitors;
    QVector<MonitorItemWidget*> rows;
    QButtonGroup* primaryGroup;
    int monitorsMax = 0;
};
