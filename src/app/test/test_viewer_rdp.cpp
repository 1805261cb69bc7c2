// The viewer program against real RDP servers (FreeRDP's shadow server on its
// own Xvfb display, and the project's RDP test server), shown on the test's
// Xvfb display.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "rdptestserver.h"
#include "shadowserver.h"
#include "silentpeer.h"
#include "viewerprocess.h"

namespace {

bool near(const QColor& seen, const QColor& expected)
{
    // The desktop codec may be lossy: allow a few steps per channel.
    return qAbs(seen.red() - expected.red()) <= 8 && qAbs(seen.green() - expected.green()) <= 8
           && qAbs(seen.blue() - expected.blue()) <= 8;
}

QImage windowShot(const ViewerProcess& viewer, const QString& id)
{
    const QString file = viewer.dir.path() + QStringLiteral("/window.png");
    QFile::remove(file);
    runTool(QStringLiteral("import"), {QStringLiteral("-window"), id, file});
    return QImage(file);
}

// Points spread over the window below the toolbar, corners and edges included.
QList<QPoint> samplePoints(const QImage& shot)
{
    QList<QPoint> points;
    for (const double fx : {0.01, 0.5, 0.99})
        for (const double fy : {0.2, 0.6, 0.99})
            points << QPoint(int(fx * (shot.width() - 1)), int(fy * (shot.height() - 1)));
    return points;
}

TEST(ViewerRdp, TheDesktopFillsTheWindowAndFollowsItsResize)
{
    ShadowServer server;
    ASSERT_TRUE(server.start(QStringLiteral("#336699")));
    ViewerProcess viewer(QStringLiteral("rdp://tester@127.0.0.1:%1?/sec=tls&/cert=tofu&/d=test&pwd=clear:unused")
                         .arg(server.port()));
    const QString id = ViewerProcess::window(QStringLiteral("Quillmere Viewer"), 40000);
    ASSERT_FALSE(id.isEmpty()) << qPrintable(viewer.log());

    // The server keeps its 1024 x 768 desktop whatever the client asked for:
    // the window takes that size and the picture fills it. The shadow server
    // sends only what changes, so the colour is changed until it shows.
    QImage shot;
    bool flip = false;
    QString seen;
    const auto filledWith = [&](const QColor& colour) {
        seen.clear();
        for (const QPoint& p : samplePoints(shot)) {
            seen += QStringLiteral(" %1,%2:%3").arg(p.x()).arg(p.y()).arg(shot.pixelColor(p).name());
            if (!near(shot.pixelColor(p), colour))
                return false;
        }
        return true;
    };
    EXPECT_TRUE(waitFor([&] {
        flip = !flip;
        server.setRootColour(flip ? QStringLiteral("#336699") : QStringLiteral("#336698"));
        shot = windowShot(viewer, id);
        return shot.size() == QSize(1024, 768) && filledWith(QColor(0x33, 0x66, 0x99));
    }, 40000)) << shot.width() << "x" << shot.height() << qPrintable(seen) << qPrintable(viewer.log());

    // A new colour on the server shows in the window.
    EXPECT_TRUE(waitFor([&] {
        flip = !flip;
        server.setRootColour(flip ? QStringLiteral("#993366") : QStringLiteral("#993367"));
        shot = windowShot(viewer, id);
        return filledWith(QColor(0x99, 0x33, 0x66));
    }, 30000)) << qPrintable(seen);

    // A window made smaller than the desktop shows all of it, fitted, with
    // the letterbox grey beside it and nothing black.
    xdotool({QStringLiteral("windowsize"), id, QStringLiteral("700"), QStringLiteral("500")});
    EXPECT_TRUE(waitFor([&] {
        shot = windowShot(viewer, id);
        if (shot.size() != QSize(700, 500) || !near(shot.pixelColor(350, 250), QColor(0x99, 0x33, 0x66)))
            return false;
        for (const QPoint& p : samplePoints(shot)) {
            const QColor c = shot.pixelColor(p);
            if (!near(c, QColor(0x99, 0x33, 0x66)) && c != QColor(0xcc, 0xcc, 0xcc))
                return false;
        }
        return true;
    }, 20000)) << shot.width() << "x" << shot.height();

    // FreeRDP's own lines reach the log file.
    EXPECT_TRUE(viewer.log().contains(QStringLiteral("[FreeRDP] ")));
}

TEST(ViewerRdp, ShowsTheTestServersPicture)
{
    RdpTestServer server;
    ASSERT_TRUE(server.start({QStringLiteral("--size"), QStringLiteral("800x600")}));
    ViewerProcess viewer(QStringLiteral("rdp://tester@127.0.0.1:%1?/sec=tls&/cert=tofu&/d=test&pwd=clear:unused")
                         .arg(server.port()));
    ASSERT_TRUE(server.waitActivated(40000).isValid()) << qPrintable(viewer.log());
    const QString id = ViewerProcess::window(QStringLiteral("Quillmere Viewer"), 40000);
    ASSERT_FALSE(id.isEmpty()) << qPrintable(viewer.log());

    // The desktop shows below the toolbar at the server's current size (which
    // display control may have changed): each pixel sampled there is the
    // server's picture.
    const QColor base(0x33, 0x66, 0x99);
    QString seen;
    EXPECT_TRUE(waitFor([&] {
        if (!server.command(QStringLiteral("status")))
            return false;
        const QSize size(server.lastReply().value(QStringLiteral("width")).toInt(),
                         server.lastReply().value(QStringLiteral("height")).toInt());
        const QImage shot = windowShot(viewer, id);
        if (shot.isNull())
            return false;
        int top = 0;
        while (top < shot.height() && !near(shot.pixelColor(10, top), base))
            ++top;
        int left = 0;
        while (left < shot.width() && !near(shot.pixelColor(left, top + 10), base))
            ++left;
        if (left + size.width() > shot.width() || top + size.height() > shot.height())
            return false;
        seen.clear();
        bool all = true;
        for (const QPoint& point : {QPoint(size.width() / 4, size.height() / 4), QPoint(3 * size.width() / 4, size.height() / 4),
                                    QPoint(size.width() / 4, 3 * size.height() / 4),
                                    QPoint(size.width() - 1, size.height() - 1)}) {
            const QColor colour = shot.pixelColor(left + point.x(), top + point.y());
            seen += colour.name() + QLatin1Char(' ');
            all = all && near(colour, RdpTestServer::pictureColour(RdpTestServer::Picture::Quadrants, base, size, point));
        }
        return all;
    }, 30000)) << qPrintable(seen) << qPrintable(viewer.log());
}

// The window's picture is the server's quadrants of `size`, 1:1 from its
// top-left corner; the toolbar's rows at the top are left out.
bool showsQuadrants(const QImage& shot, const QSize& size, QString* seen)
{
    const QColor base(0x33, 0x66, 0x99);
    seen->clear();
    if (shot.size() != size)
        return false;
    for (const QPoint& p : {QPoint(5, size.height() / 3), QPoint(size.width() - 5, size.height() / 3),
                            QPoint(5, size.height() - 5), QPoint(size.width() - 5, size.height() - 5),
                            QPoint(size.width() / 2 - 3, size.height() / 2 - 3)}) {
        *seen += QStringLiteral(" %1,%2:%3").arg(p.x()).arg(p.y()).arg(shot.pixelColor(p).name());
        if (shot.pixelColor(p) != RdpTestServer::pictureColour(RdpTestServer::Picture::Quadrants, base, size, p))
            return false;
    }
    return true;
}

TEST(ViewerRdp, WindowSizesGoToTheServerAndThePictureFollowsItsDesktop)
{
    RdpTestServer server;
    ASSERT_TRUE(server.start());
    ViewerProcess viewer(QStringLiteral("rdp://tester@127.0.0.1:%1?/sec=tls&/cert=tofu&/d=test&pwd=clear:unused")
                         .arg(server.port()));
    ASSERT_TRUE(server.waitActivated(40000).isValid()) << qPrintable(viewer.log());
    ASSERT_FALSE(server.waitEvent(QStringLiteral("disp_opened"), 30000).isEmpty()) << qPrintable(viewer.log());
    const QString id = ViewerProcess::window(QStringLiteral("Quillmere Viewer"), 40000);
    ASSERT_FALSE(id.isEmpty()) << qPrintable(viewer.log());
    QImage shot;
    QString seen;
    EXPECT_TRUE(waitFor([&] { return showsQuadrants(shot = windowShot(viewer, id), QSize(1024, 768), &seen); }, 30000))
        << qPrintable(seen);

    // The user's window size goes to the server as a monitor layout; the server
    // takes it and the picture follows, still one remote pixel per pixel.
    xdotool({QStringLiteral("windowsize"), id, QStringLiteral("900"), QStringLiteral("700")});
    const QJsonObject layout = server.waitEvent(QStringLiteral("layout"), 30000);
    ASSERT_FALSE(layout.isEmpty()) << qPrintable(viewer.log());
    EXPECT_TRUE(layout.value(QStringLiteral("accepted")).toBool());
    const QJsonArray monitors = layout.value(QStringLiteral("monitors")).toArray();
    ASSERT_EQ(monitors.size(), 1);
    EXPECT_EQ(monitors[0].toObject().value(QStringLiteral("width")).toInt(), 900);
    EXPECT_EQ(monitors[0].toObject().value(QStringLiteral("height")).toInt(), 700);
    EXPECT_TRUE(monitors[0].toObject().value(QStringLiteral("primary")).toBool());
    ASSERT_FALSE(server.waitEvent(QStringLiteral("desktop_resized"), 30000).isEmpty());
    EXPECT_TRUE(waitFor([&] { return showsQuadrants(shot = windowShot(viewer, id), QSize(900, 700), &seen); }, 30000))
        << qPrintable(seen);

    // A desktop resize of the server's own: the window takes the new size.
    ASSERT_TRUE(server.resize(800, 600));
    EXPECT_TRUE(waitFor([&] { return showsQuadrants(shot = windowShot(viewer, id), QSize(800, 600), &seen); }, 30000))
        << qPrintable(seen);

    // A server that keeps its size: the picture stays whole, fitted into the
    // window with the letterbox grey beside it, nothing black.
    ASSERT_TRUE(server.refuseLayouts(true));
    xdotool({QStringLiteral("windowsize"), id, QStringLiteral("700"), QStringLiteral("600")});
    const QJsonObject refused = server.waitEvent(QStringLiteral("layout"), 30000);
    ASSERT_FALSE(refused.isEmpty());
    EXPECT_FALSE(refused.value(QStringLiteral("accepted")).toBool());
    // 800 x 600 in 700 x 600: 700 x 525, 37 rows of grey above and below.
    const QColor grey(0xcc, 0xcc, 0xcc);
    EXPECT_TRUE(waitFor([&] {
        shot = windowShot(viewer, id);
        return shot.size() == QSize(700, 600) && shot.pixelColor(350, 595) == grey
               && near(shot.pixelColor(5, 590 - 37), QColor(0x33, 0xcc, 0x33))
               && near(shot.pixelColor(695, 590 - 37), QColor(0xee, 0xee, 0xee))
               && near(shot.pixelColor(695, 300 - 10), QColor(0xcc, 0x33, 0x33));
    }, 30000)) << shot.width() << "x" << shot.height();

    // Made larger than the desktop the server keeps, the window shows it
    // enlarged and smoothed (the quadrants' border is blended), and the
    // server's next picture replaces it everywhere.
    // 800 x 600 in 1000 x 760: 1000 x 750, 5 rows of grey above and below.
    xdotool({QStringLiteral("windowsize"), id, QStringLiteral("1000"), QStringLiteral("760")});
    ASSERT_FALSE(server.waitEvent(QStringLiteral("layout"), 30000).isEmpty());
    const QColor green(0x33, 0xcc, 0x33);
    const QColor white(0xee, 0xee, 0xee);
    const auto enlarged = [&](const QColor& topLeft) {
        shot = windowShot(viewer, id);
        if (shot.size() != QSize(1000, 760) || shot.pixelColor(500, 757) != grey
            || !near(shot.pixelColor(5, 700), green) || !near(shot.pixelColor(995, 700), white)
            || !near(shot.pixelColor(995, 300), QColor(0xcc, 0x33, 0x33)) || !near(shot.pixelColor(250, 300), topLeft))
            return false;
        for (int x = 494; x <= 506; ++x) {
            const QColor c = shot.pixelColor(x, 700);
            if (!near(c, green) && !near(c, white))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(waitFor([&] { return enlarged(QColor(0x33, 0x66, 0x99)); }, 30000))
        << shot.width() << "x" << shot.height();
    ASSERT_TRUE(server.setPicture(RdpTestServer::Picture::Quadrants, QColor(0x99, 0x33, 0x66)));
    EXPECT_TRUE(waitFor([&] { return enlarged(QColor(0x99, 0x33, 0x66)); }, 30000))
        << shot.width() << "x" << shot.height();
}

TEST(ViewerRdp, TheSavedLayoutSetsTheRemoteMonitorOfTheNextRun)
{
    ShadowServer server;
    ASSERT_TRUE(server.start());
    QTemporaryDir config;
    // The connection client's file names the server: only then does the viewer save.
    QDir().mkpath(config.path() + QStringLiteral("/Ardeq"));
    QFile client(config.path() + QStringLiteral("/Ardeq/Quillmere Client.ini"));
    ASSERT_TRUE(client.open(QIODevice::WriteOnly));
    client.write("[Servers]\nsrv1\\name=Test\n");
    client.close();
    const QString start = QStringLiteral("rdp://tester@127.0.0.1:%1?/sec=tls&/cert=tofu&/d=test&pwd=clear:unused"
                                         "&server_id=srv1")
                              .arg(server.port());
    // The first run asks for the local screen and is given the server's
    // 1024 x 768, which it saves.
    const QString saved = QStringLiteral("remoteGeometry: QRect(0,0 1024x768)");
    {
        ViewerProcess first(start, config.path());
        ASSERT_TRUE(first.logged(saved, 40000)) << qPrintable(first.log());
        EXPECT_FALSE(first.log().contains(QStringLiteral("send screen: [1024 x 768]")));
        // The multi-monitor flag is the last value of a save.
        EXPECT_TRUE(waitFor([&] {
            QFile file(client.fileName());
            return file.open(QIODevice::ReadOnly) && file.readAll().contains("RDP\\Multimon=");
        }, 10000));
    }
    // The next run asks for the saved monitor from the start.
    ViewerProcess second(start, config.path());
    EXPECT_TRUE(second.logged(QStringLiteral("send screen: [1024 x 768]"), 40000)) << qPrintable(second.log());
}

TEST(ViewerRdp, AnUnreachableServerEndsWithTheRdpBoxAndExitOne)
{
    const int port = ShadowServer::freePort();
    ViewerProcess viewer(QStringLiteral("rdp://tester@127.0.0.1:%1?/sec=tls&/cert=tofu").arg(port));
    EXPECT_TRUE(waitFor([&] { return viewer.log().contains(QStringLiteral("Show   MessageBox: RDP connection: ")); },
                        60000)) << qPrintable(viewer.log());
    EXPECT_TRUE(waitFor([&] {
        runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
        return viewer.process.waitForFinished(500);
    }, 20000));
    EXPECT_EQ(viewer.exitCode(1000), 1) << qPrintable(viewer.log());
}

TEST(ViewerRdp, ALostServerWhoseReconnectionFindsASilentPeerEndsWithTheLossAndExitOne)
{
    ShadowServer server;
    ASSERT_TRUE(server.start());
    ViewerProcess viewer(QStringLiteral("rdp://tester@127.0.0.1:%1?/sec=tls&/cert=tofu&/d=test&pwd=clear:unused"
                                        "&reconnectionAttempts=1&workplaceName=WP-4")
                             .arg(server.port()),
                         QString(), {QStringLiteral("-t"), QStringLiteral("15")});
    ASSERT_FALSE(ViewerProcess::window(QStringLiteral("Quillmere Viewer"), 40000).isEmpty()) << qPrintable(viewer.log());
    server.stopServer();
    // What answers on the server's port now takes the connection and says
    // nothing: the connection timeout ends the attempt.
    SilentPeer peer;
    ASSERT_TRUE(peer.listen(server.port()));
    ASSERT_TRUE(viewer.logged(QStringLiteral("Reconnect attempt 1/1: no connection within 15 s"), 60000))
        << qPrintable(viewer.log());
    EXPECT_GE(peer.accepted(), 1);
    // After the failed series the retry question waits; Escape answers "no".
    ASSERT_TRUE(viewer.logged(QStringLiteral("Reconnection failed"), 20000)) << qPrintable(viewer.log());
    QThread::msleep(500);
    const QString question = ViewerProcess::window(QStringLiteral("^Reconnect$"), 10000);
    ASSERT_FALSE(question.isEmpty()) << qPrintable(viewer.log());
    xdotool({QStringLiteral("key"), QStringLiteral("--window"), question, QStringLiteral("Escape")});
    // A session lost for good is no normal end: it says so and ends with 1.
    ASSERT_TRUE(viewer.logged(QStringLiteral("Show   MessageBox: Connection error: connection lost"), 20000))
        << qPrintable(viewer.log());
    const QString box = ViewerProcess::window(QStringLiteral("^WP-4$"), 10000);
    ASSERT_FALSE(box.isEmpty()) << qPrintable(viewer.log());
    xdotool({QStringLiteral("key"), QStringLiteral("--window"), box, QStringLiteral("Return")});
    EXPECT_EQ(viewer.exitCode(30000), 1) << qPrintable(viewer.log());
    EXPECT_EQ(viewer.log().count(QStringLiteral("Show   MessageBox: Connection error: connection lost")), 1)
        << qPrintable(viewer.log());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
