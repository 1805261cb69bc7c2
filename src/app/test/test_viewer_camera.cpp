// The camera in a session, end to end, driven as a user drives it: the camera
// action triggered, the "Webcam manager" dialog answered. Cameras are the
// videotestsrc devices of the camera library's test device provider. SPICE: the
// project's SPICE test server's "qlmr_stream" port receives the service frame
// and the Theora-in-Ogg stream; RDP: the camera plug-in, loaded into the live
// session from "libs" beside the program, streams on the RDP test server's
// "qlmr_streamer" channel. The application object runs one child process per
// case; an RDP case's child runs from a copy of this program with the plug-in
// in "../libs" beside it, where the viewer looks for plug-ins.
#include "app/viewerapplication.h"

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "app/metatypes.h"
#include "inprocessviewer.h"
#include "common/logger.h"
#include "media/camerawidget.h"
#include "media/labelimage.h"
#include "rdptestserver.h"
#include "spicetestserver.h"
#include "ui/vieweractions.h"
#include "vdi_video/test/fake_camera.h"
#include "vdi_video/test/ogg_probe.h"
#include "vdi_video/vdi_video.h"

namespace {

const char kChildVariable[] = "QLMR_TEST_IN_VIEWER";
const QString kPort = QStringLiteral("qlmr_stream");
const QString kChannel = QStringLiteral("qlmr_streamer");
// Two modes: the dialog offers the larger first, the test chooses the smaller.
const char kCaps[] = "video/x-raw, format=YUY2, width=640, height=480, framerate=30/1;"
                     "video/x-raw, format=YUY2, width=320, height=240, framerate=30/1";
const QString kChosenMode = QStringLiteral("320x240 fps - 30");
ViewerApplication* app = nullptr;

QString logText()
{
    QFile file(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Ardeq/logs/Quillmere Viewer.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QByteArray serviceFrame()
{
    uint8_t* frame = sf_form(VDI_SF_CODE_THEORA);
    const QByteArray bytes(reinterpret_cast<const char*>(frame), int(sf_get_length()));
    free(frame);
    return bytes;
}

OggProbe probe(const QByteArray& ogg)
{
    return decode_ogg(std::vector<uint8_t>(ogg.begin(), ogg.end()));
}

// Plays the user in front of each modal window that shows while it lives:
// `handle` gets the window and closes it. `met` lists the class names seen.
class ModalUser
{
public:
    explicit ModalUser(std::function<void(QWidget*)> handle)
        : handle(std::move(handle))
    {
        QObject::connect(&poll, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || !modal->isVisible() || modal->property("handled").toBool())
                return;
            modal->setProperty("handled", true);
            met << QString::fromLatin1(modal->metaObject()->className());
            this->handle(modal);
        });
        poll.start(20);
    }

    QStringList met;

private:
    std::function<void(QWidget*)> handle;
    QTimer poll;
};

// Triggers the camera action with a user in front of what it opens.
QStringList triggerCameraAction(const std::function<void(QWidget*)>& handle)
{
    ModalUser user(handle);
    ViewerActions::instance()->webCameraAction->trigger();
    return user.met;
}

QPushButton* button(QWidget* dialog, const QString& text)
{
    for (QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// The colour class of a pixel: 4 red, 2 green, 1 blue, each set when bright.
int colourClass(QRgb pixel)
{
    return (qRed(pixel) > 120 ? 4 : 0) | (qGreen(pixel) > 120 ? 2 : 0) | (qBlue(pixel) > 120 ? 1 : 0);
}

// videotestsrc's picture: seven bars across the upper two thirds, white,
// yellow, cyan, green, magenta, red, blue.
bool showsTestBars(const QImage& image)
{
    static const int bars[7] = {7, 6, 3, 2, 5, 4, 1};
    if (image.isNull())
        return false;
    for (int bar = 0; bar < 7; ++bar)
        if (colourClass(image.pixel(image.width() * (2 * bar + 1) / 14, image.height() / 3)) != bars[bar])
            return false;
    return true;
}

// In the dialog: the smaller mode chosen, the preview's picture checked once Ok
// is offered, then Ok.
void chooseModeAndConfirm(QWidget* modal, bool* previewShown)
{
    auto* dialog = qobject_cast<CameraWidget*>(modal);
    ASSERT_NE(dialog, nullptr);
    const QList<QComboBox*> boxes = dialog->findChildren<QComboBox*>();
    ASSERT_EQ(boxes.size(), 2);
    const int index = boxes[1]->findText(kChosenMode);
    ASSERT_GE(index, 0);
    boxes[1]->setCurrentIndex(index);
    QPushButton* ok = button(dialog, QStringLiteral("Ok"));
    ASSERT_NE(ok, nullptr);
    auto* preview = dialog->findChild<LabelImage*>();
    ASSERT_NE(preview, nullptr);
    // The picture shown fits the label: its own size is the mode's, scaled.
    *previewShown = processUntil(
        [&] {
            return ok->isEnabled() && showsTestBars(preview->pixmap(Qt::ReturnByValue).toImage());
        },
        20000);
    ok->click();
}

void startSpiceSession(const SpiceTestServer& server, const QString& enableCamera)
{
    SettingsMap settings;
    settings[QStringLiteral("virt-viewer")][QStringLiteral("type")] = QStringLiteral("spice");
    settings[QStringLiteral("virt-viewer")][QStringLiteral("host")] = QStringLiteral("127.0.0.1");
    settings[QStringLiteral("virt-viewer")][QStringLiteral("port")] = QString::number(server.port());
    if (!enableCamera.isNull())
        settings[QStringLiteral("quillmere")][QStringLiteral("enable-camera")] = enableCamera;
    app->setSessionType(SESSION_TYPE_SPICE);
    app->setSettingsSpiceVelk(settings);
    QTimer::singleShot(0, app, &ViewerApplication::startApp);
}

// What the port received: the service frame first, then an Ogg stream of frames
// of the chosen size.
void expectStreamOfChosenMode(SpiceTestServer& server)
{
    const QByteArray received = server.portReceive(kPort, 30000, 40000);
    ASSERT_GT(received.size(), 40) << qPrintable(logText());
    EXPECT_EQ(received.left(40), serviceFrame());
    const OggProbe decoded = probe(received.mid(40));
    EXPECT_GE(decoded.frames, 3);
    EXPECT_EQ(decoded.width, 320);
    EXPECT_EQ(decoded.height, 240);
}

// --- the cases, each run in a child process ---

TEST(InViewer, SpiceCameraStreamsTheChosenModeToThePort)
{
    SpiceTestServer server;
    ASSERT_TRUE(server.start({QStringLiteral("--ports"), kPort}));
    startSpiceSession(server, QString());
    QAction* action = ViewerActions::instance()->webCameraAction;
    ASSERT_TRUE(processUntil([&] { return action->isEnabled(); }, 60000)) << qPrintable(logText());
    EXPECT_EQ(action->toolTip(), QStringLiteral("Webcams forwarding"));

    bool previewShown = false;
    EXPECT_EQ(triggerCameraAction([&](QWidget* modal) { chooseModeAndConfirm(modal, &previewShown); }),
              QStringList{"CameraWidget"});
    EXPECT_TRUE(previewShown) << "the preview never showed the camera's picture";
    EXPECT_TRUE(action->isChecked());
    expectStreamOfChosenMode(server);

    // Switched off, nothing more reaches the port.
    action->trigger();
    EXPECT_FALSE(action->isChecked());
    server.portReceive(kPort, 1 << 30, 1000);
    EXPECT_TRUE(server.portReceive(kPort, 1, 1500).isEmpty());
    QTimer::singleShot(0, &ViewerApplication::forceQuit);
    EXPECT_EQ(app->exec(), 0);
}

TEST(InViewer, SpiceCameraWaitsForTheGuestsPortWithAWarningAndARetryStreams)
{
    SpiceTestServer server;
    ASSERT_TRUE(server.start({QStringLiteral("--ports"), kPort + QStringLiteral(":closed")}));
    startSpiceSession(server, QString());
    QAction* action = ViewerActions::instance()->webCameraAction;
    ASSERT_TRUE(processUntil([&] { return action->isEnabled(); }, 60000)) << qPrintable(logText());

    // Ok with the guest's end closed: nothing is sent, and two seconds later the
    // user is told, once.
    bool previewShown = false;
    QStringList warnings;
    {
        ModalUser user([&](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                warnings << box->text();
                box->close();
                return;
            }
            chooseModeAndConfirm(modal, &previewShown);
        });
        ViewerActions::instance()->webCameraAction->trigger();
        EXPECT_TRUE(processUntil([&] { return !warnings.isEmpty(); }, 10000));
        // Only once, though the request still waits.
        processUntil([] { return false; }, 3000);
        EXPECT_EQ(user.met, (QStringList{"CameraWidget", "QMessageBox"}));
    }
    EXPECT_EQ(warnings, QStringList{"Video agent is not running or is not working properly"});
    EXPECT_TRUE(previewShown);
    EXPECT_TRUE(server.portReceive(kPort, 1, 500).isEmpty());

    // The guest's agent comes: the stream follows at once.
    ASSERT_TRUE(server.command(QStringLiteral("port-open ") + kPort));
    expectStreamOfChosenMode(server);

    // The agent goes and comes back: forwarding stops and starts again, from a
    // new service frame.
    ASSERT_TRUE(server.command(QStringLiteral("port-close ") + kPort));
    QThread::msleep(500);
    server.portReceive(kPort, 1 << 30, 1000);
    ASSERT_TRUE(server.command(QStringLiteral("port-open ") + kPort));
    expectStreamOfChosenMode(server);
    EXPECT_TRUE(action->isChecked());

    // Off, then on again through the dialog: a new stream.
    action->trigger();
    ASSERT_FALSE(action->isChecked());
    server.portReceive(kPort, 1 << 30, 1000);
    EXPECT_EQ(triggerCameraAction([&](QWidget* modal) { chooseModeAndConfirm(modal, &previewShown); }),
              QStringList{"CameraWidget"});
    expectStreamOfChosenMode(server);
    QTimer::singleShot(0, &ViewerApplication::forceQuit);
    EXPECT_EQ(app->exec(), 0);
}

TEST(InViewer, SpiceCameraForbiddenByPolicy)
{
    SpiceTestServer server;
    ASSERT_TRUE(server.start({QStringLiteral("--ports"), kPort}));
    startSpiceSession(server, QStringLiteral("0"));
    ASSERT_TRUE(processUntil([] { return logText().contains(QStringLiteral("'Webcamera' menu button disabled by policies")); },
                          60000));
    QAction* action = ViewerActions::instance()->webCameraAction;
    EXPECT_TRUE(ViewerActions::instance()->isRestricted(action));
    EXPECT_EQ(action->toolTip(), QStringLiteral("Restricted by policy"));
    QTimer::singleShot(0, &ViewerApplication::forceQuit);
    EXPECT_EQ(app->exec(), 0);
}

TEST(InViewer, RdpCameraLoadsThePluginWhichStreamsOnItsChannel)
{
    RdpTestServer server;
    ASSERT_TRUE(server.start());
    app->setSessionType(SESSION_TYPE_RDP);
    app->setSettingsSourceRdp(QStringLiteral("rdp://tester@127.0.0.1:%1?/sec=tls&/cert=tofu&/d=test&pwd=clear:unused")
                                  .arg(server.port()));
    QTimer::singleShot(0, app, &ViewerApplication::startApp);
    ASSERT_TRUE(server.waitActivated(60000).isValid()) << qPrintable(logText());
    QAction* action = ViewerActions::instance()->webCameraAction;
    ASSERT_TRUE(processUntil([&] { return action->isEnabled(); }, 20000)) << qPrintable(logText());

    bool previewShown = false;
    EXPECT_EQ(triggerCameraAction([&](QWidget* modal) { chooseModeAndConfirm(modal, &previewShown); }),
              QStringList{"CameraWidget"});
    EXPECT_TRUE(previewShown);

    // The plug-in listens once loaded; the server opens its channel and asks.
    bool opened = false;
    for (int attempt = 0; attempt < 50 && !opened; ++attempt) {
        ASSERT_TRUE(server.command(QStringLiteral("dvc_open ") + kChannel));
        const QJsonObject event = server.waitEvent(QStringLiteral("dvc_opened"), 20000);
        opened = event.value(QStringLiteral("ok")).toBool();
        if (!opened)
            processUntil([] { return false; }, 200);
    }
    ASSERT_TRUE(opened) << qPrintable(logText());
    ASSERT_TRUE(server.sendChannel(kChannel, "start"));
    const QByteArray received = server.channelData(kChannel, 20000, 40000);
    ASSERT_GT(received.size(), 40) << qPrintable(logText());
    EXPECT_EQ(received.left(40), serviceFrame());
    const OggProbe decoded = probe(received.mid(40));
    EXPECT_GE(decoded.frames, 2);
    EXPECT_EQ(decoded.width, 320);
    EXPECT_EQ(decoded.height, 240);

    // Switched off: the plug-in is unloaded, which closes its channel.
    action->trigger();
    EXPECT_FALSE(server.waitEvent(QStringLiteral("dvc_closed"), 20000).isEmpty()) << qPrintable(logText());
    QTimer::singleShot(0, &ViewerApplication::forceQuit);
    EXPECT_EQ(app->exec(), 0);
}

// --- the parent: one child process per case ---

// A copy of this program in <dir>/bin with the camera plug-in in <dir>/libs.
QString programWithPlugin(const QTemporaryDir& dir)
{
    QDir(dir.path()).mkpath(QStringLiteral("bin"));
    QDir(dir.path()).mkpath(QStringLiteral("libs"));
    const QString program = dir.filePath(QStringLiteral("bin/test_viewer_camera"));
    const QString self = QCoreApplication::applicationFilePath();
    if (::link(QFile::encodeName(self).constData(), QFile::encodeName(program).constData()) != 0)
        QFile::copy(self, program);
    QFile::copy(qEnvironmentVariable("QLMR_BINARY_DIR") + QStringLiteral("/libs/libqlmr_streamer-client.so"),
                dir.filePath(QStringLiteral("libs/libqlmr_streamer-client.so")));
    return program;
}

void runInViewer(const char* name, const QString& program = QString())
{
    QTemporaryDir home;
    QProcessEnvironment env;
    env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    env.insert(QStringLiteral("TMPDIR"), home.path());
    runCaseInChild(QStringLiteral("InViewer.%1").arg(QString::fromLatin1(name)), env, 200000, program);
}

TEST(CameraInViewer, SpiceStreamsTheChosenMode) { runInViewer("SpiceCameraStreamsTheChosenModeToThePort"); }
TEST(CameraInViewer, SpiceWaitsForThePort) { runInViewer("SpiceCameraWaitsForTheGuestsPortWithAWarningAndARetryStreams"); }
TEST(CameraInViewer, SpicePolicy) { runInViewer("SpiceCameraForbiddenByPolicy"); }
TEST(CameraInViewer, RdpLoadsThePlugin)
{
    // Beside the build, so that the program can be linked rather than copied.
    QTemporaryDir dir(qEnvironmentVariable("QLMR_BINARY_DIR") + QStringLiteral("/camera-test-XXXXXX"));
    runInViewer("RdpCameraLoadsThePluginWhichStreamsOnItsChannel", programWithPlugin(dir));
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty(kChildVariable)) {
        QCoreApplication parent(argc, argv);
        if (::testing::GTEST_FLAG(filter) == "*")
            ::testing::GTEST_FLAG(filter) = "CameraInViewer.*";
        return RUN_ALL_TESTS();
    }
    LogParams params;
    get_default_log_params(&params);
    init_logger(&params);
    registerViewerMetaTypes();
    qputenv("QT_NO_GLIB", "1");
    gst_init(nullptr, nullptr);
    fake_camera_register();
    fake_camera_set(1, kCaps);
    CliSettings cli;
    ViewerApplication application(argc, argv, cli);
    app = &application;
    return RUN_ALL_TESTS();
}
