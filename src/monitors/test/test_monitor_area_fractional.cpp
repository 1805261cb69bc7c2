#include <QApplication>
#include <QScreen>
#include <QtTest>

#include <cmath>

#include "monitors/monitorareawidget.h"
#include "paintrecorder.h"

// Runs offscreen at a fractional device pixel ratio (QT_SCALE_FACTOR=1.0427,
// as a 100 dpi X screen gives): a window sized to its remote area shows it
// one remote pixel per device pixel, with no row or column resampled.
namespace {
qreal ratio()
{
    return QGuiApplication::primaryScreen()->devicePixelRatio();
}

// Every pixel differs from its neighbours, so a doubled or dropped row or
// column shows.
QImage pattern(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x % 256, y % 256, (x / 256 * 40 + y / 256 * 90 + x % 7 * 3) % 256));
    return image;
}

QImage grabbed(QWidget& widget)
{
    QImage image = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    image.setDevicePixelRatio(1);
    return image;
}

// The logical size a window takes for an area (the viewer window rounds the
// same way).
QSize logicalFor(const QSize& area)
{
    return QSize(qRound(area.width() / ratio()), qRound(area.height() / ratio()));
}

// The first device pixel where the grab differs from the frame's area, or
// an empty text; device pixels past the area must be black.
QString firstDifference(const QImage& grab, const QImage& frame, const QRect& area)
{
    for (int y = 0; y < grab.height(); ++y)
        for (int x = 0; x < grab.width(); ++x) {
            const QPoint at(x, y);
            const QRgb want = x < area.width() && y < area.height() ? frame.pixel(area.topLeft() + at) : qRgb(0, 0, 0);
            if (grab.pixel(at) != want)
                return QStringLiteral("%1,%2").arg(x).arg(y);
        }
    return QString();
}
}

class TestMonitorAreaFractional : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void areaSizedWindowIsOneToOne();
    void changedPieceIsRepaintedWhereItLies();
};

void TestMonitorAreaFractional::initTestCase()
{
    qInfo("device pixel ratio %g", ratio());
    QVERIFY(std::abs(ratio() - qRound(ratio())) > 0.01);
}

void TestMonitorAreaFractional::areaSizedWindowIsOneToOne()
{
    // Areas whose logical sizes round up, down and both; one at an offset in
    // a larger frame (a second monitor), whose neighbour must not show.
    const QRect areas[] = {{0, 0, 1024, 768}, {0, 0, 1366, 768}, {0, 0, 1920, 1080}, {1024, 0, 800, 600}};
    const QImage frame = pattern(2048, 1080);
    for (const QRect& area : areas) {
        MonitorAreaWidget widget(frame, nullptr, Qt::WindowFlags());
        widget.setMonitorArea(area);
        widget.resize(logicalFor(area.size()));
        widget.setMark(1);
        const QImage grab = grabbed(widget);
        QVERIFY2(std::abs(grab.width() - area.width()) <= 1 && std::abs(grab.height() - area.height()) <= 1,
                 qPrintable(QStringLiteral("grab %1x%2").arg(grab.width()).arg(grab.height())));
        const QString where = firstDifference(grab, frame, area);
        QVERIFY2(where.isEmpty(), qPrintable(QStringLiteral("area %1x%2+%3: differs at %4")
                                                 .arg(area.width()).arg(area.height()).arg(area.x()).arg(where)));
    }
}

void TestMonitorAreaFractional::changedPieceIsRepaintedWhereItLies()
{
    QImage frame = pattern(1024, 768);
    const QRect area(0, 0, 1024, 768);
    MonitorAreaWidget widget(frame, nullptr, Qt::WindowFlags());
    widget.setMonitorArea(area);
    widget.resize(logicalFor(area.size()));
    widget.setMark(1);
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    PaintRecorder recorder;
    widget.installEventFilter(&recorder);

    // Pieces inside, at the right and bottom edges, and in a corner.
    const QRect pieces[] = {{100, 200, 37, 41}, {1000, 10, 24, 30}, {5, 740, 60, 28}, {1010, 750, 14, 18}};
    for (const QRect& piece : pieces) {
        frame.fill(Qt::black);
        for (int y = piece.top(); y <= piece.bottom(); ++y)
            for (int x = piece.left(); x <= piece.right(); ++x)
                frame.setPixel(x, y, qRgb(255 - x % 256, 200, y % 256));
        recorder.rects.clear();
        widget.invalidate(piece.x(), piece.y(), piece.width(), piece.height());
        QCOMPARE(recorder.rects.size(), 1);
        // The repainted rectangle, in device pixels as the backing store
        // rounds it, covers every pixel of the piece.
        const QRect r = recorder.rects.at(0);
        const QRect device(QPointF(QPointF(r.topLeft()) * ratio()).toPoint(), (QSizeF(r.size()) * ratio()).toSize());
        QVERIFY2(device.contains(piece), qPrintable(QStringLiteral("piece at %1,%2: repainted %3,%4 %5x%6")
                                                        .arg(piece.x()).arg(piece.y()).arg(r.x()).arg(r.y())
                                                        .arg(r.width()).arg(r.height())));
        const QString where = firstDifference(grabbed(widget), frame, area);
        QVERIFY2(where.isEmpty(), qPrintable(where));
    }
}

QTEST_MAIN(TestMonitorAreaFractional)
#include "test_monitor_area_fractional.moc"
