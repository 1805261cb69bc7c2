#pragma once

#include <QDialog>
#include <QMetaType>
#include <QString>
#include <QVector>

#include <cstdint>

#include "vdi_video/vdi_video.h"

class LabelImage;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;

// The "Webcam manager" dialog: the local cameras with at least one allowed
// mode, the allowed modes of the chosen one, a live preview, and Ok to start
// forwarding. It reaches the forwarding control only through its signals.
// GUI thread.
class CameraWidget : public QDialog
{
    Q_OBJECT

public:
    CameraWidget(const QString& resolutionPolicy, const QString& codec, QWidget* parent = nullptr);

    // Fills the device list; false (after errorOccured) when no camera can be offered.
    bool init();
    void loadCamModes(int index);
    void drawImage(QImage& image);

    // Whether the resolution policy text allows a mode of that size.
    static bool checkPolicies(const QString& policy, int width, int height);
    // The mode filter: the policy, and a width of at most 900.
    static bool isModeAllowed(const QString& policy, const vdi_video_mode& mode);
    // The order of the mode list: largest width, then height, then rate first.
    static bool modeComesBefore(const vdi_video_mode& a, const vdi_video_mode& b);

signals:
    void startPreview();
    void stopPreview();
    void startVideo();
    void cameraNameChanged(const vdi_video_dev_name& name);
    void cameraModeChanged(const vdi_video_mode& mode);
    void uncheckCamera();
    void errorOccured(const QString& text);
    void useGstreamer(bool use);

protected:
    void closeEvent(QCloseEvent* event) override;
    // Escape ends the dialog through closing, as Cancel does.
    void reject() override;

private:
    void onDeviceChanged(int index);
    void onModeChanged(int index);

    QVector<vdi_video_mode> modes;
    QVector<vdi_video_dev_name> cameras;
    bool okPressed = false;
    QString resolutionPolicy;
    QString codec;
    QComboBox* deviceBox;
    QLabel* deviceLabel;
    QHBoxLayout* deviceRow;
    QComboBox* modeBox;
    QLabel* modeLabel;
    QHBoxLayout* modeRow;
    QSpacerItem* buttonSpacer;
    QPushButton* okButton;
    QPushButton* cancelButton;
    QHBoxLayout* buttonRow;
    QVBoxLayout* mainLayout;
    LabelImage* preview;
    vdi_video_mode* (*getModes)(const vdi_video_dev_name*, uint64_t*) = nullptr;
    vdi_video_dev_name* (*getDevNames)(uint64_t*) = nullptr;
};

Q_DECLARE_METATYPE(vdi_video_mode)
Q_DECLARE_METATYPE(vdi_video_dev_name)
