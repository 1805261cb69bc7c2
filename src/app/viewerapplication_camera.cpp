// Camera control of the application object: the "enable-camera" policy when the
// SPICE session reports its camera port, the "Webcam manager" dialog behind the
// camera action, the channel check's warning, and the camera plug-in loaded into
// an RDP session. GUI thread; the SPICE port lives in the GLib thread and is
// handed to the camera manager there.
#include "app/viewerapplication.h"

#include <QAction>
#include <QImage>

#include "common/constants.h"
#include "common/logger.h"
#include "media/cameramanager.h"
#include "media/camerawidget.h"
#include "rdp3/entrypoints.h"
#include "spice/qspiceportchannel.h"
#include "spice/qspicesession.h"
#include "ui/vieweractions.h"
#include "ui/vm_state_widget.h"

namespace {

// A non-empty value that reads as 0 forbids the camera; no value allows it.
bool cameraForbidden(const SettingsMap& settings)
{
    const QString text = settings.value(QStringLiteral("quillmere")).value(QStringLiteral("enable-camera"));
    return !text.isEmpty() && text.toInt() == 0;
}

void allowCamera(QAction* action)
{
    action->setEnabled(true);
    action->setChecked(false);
    action->setToolTip(ViewerApplication::tr("Webcams forwarding"));
}

} // namespace

void ViewerApplication::cameraSetUp()
{
    cameraManager = new CameraManager(this);
    cameraManager->init(sessionType);
    // Only RDP sessions ask for the plug-in; the entry points of the running one load it.
    connect(cameraManager, &CameraManager::rdpPluginChangeState, this, [this](bool load, QVector<QString>& arguments) {
        if (!rdpEntry)
            return;
        if (load)
            rdpEntry->load_plugin(QString::fromLatin1(streamerPluginName), arguments);
        else
            rdpEntry->unload_plugin(QString::fromLatin1(streamerPluginName));
    });
}

void ViewerApplication::cameraSpiceBind()
{
    sessionConnections << connect(spiceSession, &QSpiceSession::webcamOpened, this, &ViewerApplication::webcamOpened);
    connect(ViewerActions::instance()->webCameraAction, &QAction::triggered, this,
            &ViewerApplication::showCameraWidget, Qt::UniqueConnection);
}

void ViewerApplication::cameraRdpBind(EntryPoints* entry)
{
    connect(entry, &EntryPoints::cameraPoliciesSet, this, [](bool allowed) {
        if (allowed)
            allowCamera(ViewerActions::instance()->webCameraAction);
    });
    connect(ViewerActions::instance()->webCameraAction, &QAction::triggered, this,
            &ViewerApplication::showCameraWidget, Qt::UniqueConnection);
}

void ViewerApplication::cameraSessionStopped()
{
    cameraManager->stopPreview();
    cameraManager->stopForwarding();
    cameraManager->setSpicePortChannel(nullptr);
    cameraManager->init(SESSION_TYPE_NONE);
}

void ViewerApplication::webcamOpened(int id, bool opened)
{
    if (stateWidget)
        stateWidget->portChannelOpened(id, opened);
    QAction* action = ViewerActions::instance()->webCameraAction;
    if (cameraForbidden(appliedSettings)) {
        qlog(LOG_WARNING, "ViewerApplication:: 'Webcamera' menu button disabled by policies\n");
        action->setChecked(false);
        ViewerActions::instance()->restrictAction(action);
        return;
    }
    qlog(LOG_INFO, "ViewerApplication:: activate 'Webcamera' menu button\n");
    allowCamera(action);
    // A camera switched on stays shown as on while its port comes and goes, so
    // that the action still switches it off.
    action->setChecked(cameraManager->isStartRequested());
    // The port may go at any time in its own thread: it is bound there.
    if (QSpiceSession* session = spiceSession) {
        CameraManager* camera = cameraManager;
        QMetaObject::invokeMethod(
            session, [session, camera] { camera->setSpicePortChannel(session->getQlmrStreamAlias()); },
            Qt::BlockingQueuedConnection);
    }
    cameraManager->setCameraChannelState(opened);
}

void ViewerApplication::showCameraWidget(bool on)
{
    CameraManager* camera = cameraManager;
    if (!on) {
        disconnect(camera, &CameraManager::portChannelStateChecked, this, nullptr);
        camera->stopForwarding();
        camera->setStartForwarding(false);
        return;
    }

    CameraWidget dialog(cameraResolutions, QString::fromLocal8Bit(cliSettings.video_codec), nullptr);
    connect(&dialog, &CameraWidget::startPreview, camera, &CameraManager::startPreview);
    connect(&dialog, &CameraWidget::stopPreview, camera, &CameraManager::stopPreview);
    connect(&dialog, &CameraWidget::cameraNameChanged, camera, &CameraManager::setCameraName);
    connect(&dialog, &CameraWidget::cameraModeChanged, camera, &CameraManager::setCameraMode);
    connect(&dialog, &CameraWidget::useGstreamer, camera, &CameraManager::setUseGStreamer);
    connect(&dialog, &CameraWidget::uncheckCamera, this,
            [] { ViewerActions::instance()->webCameraAction->setChecked(false); });
    connect(&dialog, &CameraWidget::errorOccured, this,
            [this](const QString& text) { showMessageBox(QMessageBox::Critical, text); });
    // The image lies over the decoder's buffer: a copy goes to the GUI thread.
    CameraWidget* shown = &dialog;
    connect(
        camera, &CameraManager::previewImageDecoded, &dialog,
        [shown](QImage& image) {
            QImage copy = image.copy();
            QMetaObject::invokeMethod(shown, [shown, copy]() mutable { shown->drawImage(copy); }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    disconnect(camera, &CameraManager::portChannelStateChecked, this, nullptr);
    connect(camera, &CameraManager::portChannelStateChecked, this, [this](bool open) {
        if (open)
            return;
        disconnect(cameraManager, &CameraManager::portChannelStateChecked, this, nullptr);
        showMessageBox(QMessageBox::Warning, tr("Video agent is not running or is not working properly"));
    });
    connect(&dialog, &CameraWidget::startVideo, camera, [camera] { camera->setStartForwarding(true); });

    bool closed = false;
    connect(&dialog, &CameraWidget::startVideo, this, [&closed] { closed = true; });
    connect(&dialog, &CameraWidget::uncheckCamera, this, [&closed] { closed = true; });
    if (dialog.init()) {
        dialog.exec();
        // A loop ended from outside leaves the dialog unclosed: its preview
        // must not outlive it.
        if (!closed)
            camera->stopPreview();
    } else {
        emit dialog.uncheckCamera();
    }
}
