#pragma once

#include <QWidget>

#include "monitors/monitordata.h"

class QCheckBox;
class QLineEdit;

// One monitor row of the monitors dialog: a check box that puts the monitor
// into the layout, x, y, width and height fields, and a hidden Primary box.
class MonitorItemWidget : public QWidget
{
    Q_OBJECT
public:
    static const MonitorData defaultMonitorData;

    MonitorItemWidget(const QString& name, QWidget* parent);

    void setConfig(const MonitorData& data);
    void updateGeometry(const MonitorData& data);
    void updateIsPrimary(bool isPrimary);
    void updateSize(int width, int height);
    void setName(const QString& name);

    const MonitorData& getConfig() const;
    // The stored record with the typed fields applied; false when a typed
    // width or height is not a positive number.
    bool getNewConfig(MonitorData& config) const;
    MonitorData getNewConfig() const;
    QCheckBox* getIsPrimaryCheckBox() const;
    QCheckBox* getNameCheckBox() const;
    bool isEnabled() const;


private:
    void setPlaceholders(const MonitorData& data);

    MonitorData config;
    QCheckBox* name;
    QLineEdit* x;
    QLineEdit* y;
    QLineEdit* width;
    QLineEdit* height;
    QCheckBox* isPrimary;
};
