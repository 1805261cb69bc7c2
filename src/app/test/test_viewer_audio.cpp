// Sound in SPICE sessions, end to end: a private PulseAudio server with a null
// sink is the local sound device (its monitor the local microphone), the
// project's SPICE test server plays a tone and records what the microphone
// sends. The application object runs in this process, driven by the session
// and the microphone action; the viewer program itself plays a stream the
// device cannot take as it is.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QJsonObject>
#include <QMetaObject>

#include <cmath>

#include "app/viewerapplication.h"
#include "inprocessviewer.h"
#include "pulseserver.h"
#include "spice/qspicemainchannel.h"
#include "spice/qspicesession.h"
#include "spicetestserver.h"
#include "tone.h"
#include "ui/vieweractions.h"
#include "viewerprocess.h"

namespace {

InProcessViewer* viewer = nullptr;
SpiceTestServer* guest = nullptr;
PulseServer* pulse = nullptr;

QAction* microphone()
{
    return ViewerActions::instance()->microphoneAction;
}

QJsonObject recordStatus()
{
    EXPECT_TRUE(guest->command(QStringLiteral("record-status")));
    return guest->lastReply();
}

qint64 recordedFrames()
{
    return qint64(recordStatus().value(QStringLiteral("frames")).toDouble());
}

// Lets `ms` pass with the event loop running: the time in which nothing may arrive.
void observe(int ms)
{
    processUntil([] { return false; }, ms);
}

} // namespace

// The number after "written=" in the player's statistics line of its stop.
int writtenAtStop(const QString& log)
{
    const int at = log.lastIndexOf(QStringLiteral("[playback] STATS(stop)"));
    if (at < 0)
        return -1;
    const int from = log.indexOf(QStringLiteral("written="), at) + 8;
    return log.mid(from, log.indexOf(QLatin1Char(' '), from) - from).toInt();
}

// Whether the sink's monitor has heard a tone and then 200 ms of silence.
bool toneOver(const QByteArray& captured)
{
    const int tail = PulseServer::kRate / 5 * 2;
    return captured.size() > tail && tone::measure(captured, PulseServer::kRate).frames > 0 &&
        tone::measure(captured.right(tail), PulseServer::kRate).frames == 0;
}

// The guest's tone goes to the local output device, through the jitter buffer
// of the latency that the connection settings give, and sounds there as the
// guest played it.
TEST(ViewerAudio, TheGuestsToneGoesToTheLocalOutputDevice)
{
    const int from = pulse->captured().size();
    ASSERT_TRUE(guest->command(QStringLiteral("tone 440 0.5 1500")));
    ASSERT_FALSE(guest->waitEvent(QStringLiteral("tone-done"), 20000).isEmpty());
    ASSERT_TRUE(processUntil([] { return writtenAtStop(viewer->log()) >= 0; }, 10000)) << qPrintable(viewer->log());
    const QString log = viewer->log();
    EXPECT_GT(writtenAtStop(log), 0) << qPrintable(log);
    EXPECT_TRUE(log.contains(QStringLiteral("Device name  : qlmr_null")));
    EXPECT_TRUE(log.contains(QStringLiteral("buffer latency resolved: 250ms (source=settings)")));
    EXPECT_TRUE(log.contains(QStringLiteral("[channel] STATS(stop)")));
    EXPECT_FALSE(log.contains(QStringLiteral("converting")));

    ASSERT_TRUE(processUntil([&] { return toneOver(pulse->captured().mid(from)); }, 10000));
    const tone::Measure heard = tone::measure(pulse->captured().mid(from), PulseServer::kRate);
    // The player's stop drops what it still queued (the latency and the
    // device's buffer, half a second here): most of the tone remains.
    EXPECT_GT(heard.frames, PulseServer::kRate / 2) << "of the 1.5 s played";
    EXPECT_NEAR(heard.frequency, 440, 440 * 0.03);
    EXPECT_NEAR(heard.level, 0.5 / std::sqrt(2.0), 0.05);
}

// The microphone starts muted; the switched-on action sends the local sound to
// the guest, the switched-off one stops it, and while the record channel is
// reported unavailable the action cannot be switched on.
TEST(ViewerAudio, TheMicrophoneReachesTheGuestOnlyWhenSwitchedOn)
{
    ASSERT_TRUE(microphone()->isEnabled());
    EXPECT_FALSE(microphone()->isChecked());
    EXPECT_EQ(microphone()->toolTip(), QStringLiteral("Microphone forwarding"));
    ASSERT_TRUE(pulse->play(tone::sine(660, 0.5, PulseServer::kRate, 20000)));
    ASSERT_TRUE(guest->command(QStringLiteral("record-start")));
    ASSERT_TRUE(processUntil([] { return viewer->log().contains(QStringLiteral("Record: chunkSize")); }, 10000));

    observe(1000);
    EXPECT_EQ(recordedFrames(), 0) << "muted at the start";

    microphone()->trigger();
    EXPECT_TRUE(microphone()->isChecked());
    const int rate = recordStatus().value(QStringLiteral("rate")).toInt();
    ASSERT_GT(rate, 0);
    ASSERT_TRUE(processUntil([&] { return recordedFrames() >= rate; }, 10000)) << qPrintable(viewer->log());
    const QJsonObject heard = recordStatus();
    EXPECT_NEAR(heard.value(QStringLiteral("frequency")).toDouble(), 660, 660 * 0.03);
    EXPECT_GT(heard.value(QStringLiteral("peak")).toInt(), 32767 * 4 / 10);

    microphone()->trigger();
    EXPECT_FALSE(microphone()->isChecked());
    observe(500); // blocks already on their way
    const qint64 muted = recordedFrames();
    observe(1000);
    EXPECT_EQ(recordedFrames(), muted) << "muted again";

    // The record channel reported closed: the action is forbidden and off.
    QSpiceSession* session = viewer->app().getSpiceSession();
    QMetaObject::invokeMethod(session, [session] { emit session->micOpened(false); }, Qt::QueuedConnection);
    ASSERT_TRUE(processUntil([] { return !microphone()->isEnabled(); }, 5000));
    EXPECT_EQ(microphone()->toolTip(), QStringLiteral("Restricted by policy"));
    EXPECT_FALSE(microphone()->isChecked());
    observe(1000);
    EXPECT_EQ(recordedFrames(), muted) << "forbidden";
    QMetaObject::invokeMethod(session, [session] { emit session->micOpened(true); }, Qt::QueuedConnection);
    ASSERT_TRUE(processUntil([] { return microphone()->isEnabled(); }, 5000));

    EXPECT_TRUE(guest->command(QStringLiteral("record-stop")));
}

// A stream at a rate the local device does not take goes to it converted to
// the device's nearest format, not as raw bytes.
TEST(ViewerAudioProgram, AStreamTheDeviceCannotTakeIsConverted)
{
    QString error;
    PulseServer device;
    ASSERT_TRUE(device.start(&error)) << qPrintable(error);
    SpiceTestServer server;
    ASSERT_TRUE(server.start({QStringLiteral("--playback")}));
    ViewerProcess program(
        QStringLiteral("[virt-viewer]\ntype=spice\nhost=127.0.0.1\nport=%1\n").arg(server.port()));
    ASSERT_FALSE(server.waitEvent(QStringLiteral("channel"), 30000, [](const QJsonObject& e) {
        return e.value(QStringLiteral("type")).toString() == QLatin1String("playback");
    }).isEmpty()) << qPrintable(program.log());
    ASSERT_TRUE(server.command(QStringLiteral("tone 440 0.5 1500 400000")));
    ASSERT_FALSE(server.waitEvent(QStringLiteral("tone-done"), 20000).isEmpty());
    ASSERT_TRUE(waitFor([&] { return writtenAtStop(program.log()) >= 0; }, 10000)) << qPrintable(program.log());
    const QString log = program.log();
    EXPECT_GT(writtenAtStop(log), 0) << qPrintable(log);
    EXPECT_TRUE(log.contains(QStringLiteral("requested format not supported, using nearest")));
    EXPECT_TRUE(log.contains(QStringLiteral("[playback] converting 400000 Hz 2 ch to the device's")));
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QString error;
    PulseServer device;
    if (!device.start(&error)) {
        fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    pulse = &device;
    // The monitor is recorded from the start: the sink then plays streams as
    // they come, and the recording holds what the viewer played.
    if (!device.startCapture()) {
        fprintf(stderr, "parec did not start\n");
        return 1;
    }
    SpiceTestServer server;
    guest = &server;
    CliSettings cli;
    cli.debug = 1;
    InProcessViewer inProcess(argc, argv, cli);
    viewer = &inProcess;
    if (!server.start({QStringLiteral("--playback"), QStringLiteral("--record")}))
        return 1;
    SettingsMap settings;
    settings["virt-viewer"]["type"] = "spice";
    settings["virt-viewer"]["host"] = "127.0.0.1";
    settings["virt-viewer"]["port"] = QString::number(server.port());
    settings["quillmere"]["audio-buffer-latency"] = "250";
    inProcess.start(SESSION_TYPE_SPICE, settings);
    if (!processUntil([] { return microphone()->isEnabled(); }, 30000)) {
        fprintf(stderr, "%s\n", qPrintable(inProcess.log()));
        return 1;
    }
    return RUN_ALL_TESTS();
}
