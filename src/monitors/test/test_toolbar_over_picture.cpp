#include <QApplication>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "monitors/monitorareaviewer.h"
#include "backingstore.h"
#include "monitors/monitorareawidget.h"
#include "paintrecorder.h"
#include "ui/prettytoolbar.h"
#include "ui/toolbarbutton.h"
#include "ui/toolbarmainbutton.h"
#include "ui/uiresources.h"

// The real toolbar floating over a changing picture in a viewer window, run
// offscreen at device pixel ratio 1, 2 and 1.0427 (a 100 dpi X screen).
namespace {
qreal ratio()
{
    return QGuiApplication::primaryScreen()->devicePixelRatio();
}

// Remote pixels under a rectangle of the window, which shows the picture
// one remote pixel per device pixel.
QRect remote(const QRect& logical)
{
    return QRectF(QPointF(logical.topLeft()) * ratio(), QSizeF(logical.size()) * ratio()).toAlignedRect();
}
}

class TestToolbarOverPicture : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pictureUpdatesLeaveTheOpaqueButtonsAlone();

private:
    QTemporaryDir settings;
};

void TestToolbarOverPicture::initTestCase()
{
    qInfo("device pixel ratio %g", ratio());
    QVERIFY(settings.isValid());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    initUiResources();
}

void TestToolbarOverPicture::pictureUpdatesLeaveTheOpaqueButtonsAlone()
{
    // Wide enough for the whole bar at ratio 2.
    QImage image(1600, 1000, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    auto* surface = new MonitorAreaWidget(image, nullptr, Qt::WindowFlags());
    MonitorAreaViewer viewer(*surface, nullptr);
    MonitorData monitor;
    monitor.geometry = image.rect();
    viewer.setMonitorArea(monitor);
    surface->setMark(1);
    auto* toolbar = new PrettyToolbar(&viewer);
    viewer.setToolbar(toolbar);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    // Nothing of the bar's own left to paint.
    QApplication::processEvents();
    PaintRecorder buttons;
    for (ToolbarButton* b : toolbar->findChildren<ToolbarButton*>())
        b->installEventFilter(&buttons);
    PaintRecorder picture;
    surface->installEventFilter(&picture);

    // The logo is see-through at its left, the buttons opaque.
    QWidget* logo = toolbar->findChild<ToolbarMainButton*>();
    QVERIFY(logo);
    QWidget* widest = nullptr;
    for (ToolbarButton* b : toolbar->findChildren<ToolbarButton*>())
        if (b->isVisible() && (!widest || b->width() > widest->width()))
            widest = b;
    const QRect bar = remote(toolbar->geometry());
    const QRect logoArea = remote(QRect(logo->mapTo(&viewer, QPoint()), logo->size()));
    // Inside by more than the few pixels that a repaint adds around a change.
    const QRect inner = remote(QRect(widest->mapTo(&viewer, QPoint()), widest->size()).adjusted(12, 12, -12, -12));
    const struct
    {
        const char* name;
        QRect piece;
        bool paintsPicture;
    } cases[] = {
        {"whole frame", image.rect(), true},
        {"across the bar's lower edge", QRect(bar.center().x() - 100, bar.bottom() - 10, 200, 40), true},
        {"under the logo", logoArea, true},
        {"around the bar", bar.adjusted(-20, 0, 20, 20), true},
        {"inside one button", inner, false},
    };
    int shade = 0;
    for (const auto& c : cases) {
        // Each change draws new pixels that differ from their neighbours.
        shade += 40;
        for (int y = c.piece.top(); y <= c.piece.bottom(); ++y)
            for (int x = c.piece.left(); x <= c.piece.right(); ++x)
                image.setPixel(x, y, qRgb((x + shade) % 256, (y * 3) % 256, (x + y + shade) % 256));
        buttons.rects.clear();
        picture.rects.clear();
        surface->invalidate(c.piece.x(), c.piece.y(), c.piece.width(), c.piece.height());
        QVERIFY2(buttons.rects.isEmpty(), c.name);
        QVERIFY2(picture.rects.isEmpty() != c.paintsPicture, c.name);
        // No stale pixel anywhere: the screen is what a fresh render shows.
        const QString where = firstDifference(shownOn(viewer), freshRender(viewer));
        QVERIFY2(where.isEmpty(), qPrintable(QStringLiteral("%1: differs at %2").arg(c.name, where)));
    }
}

QTEST_MAIN(TestToolbarOverPicture)
#include "test_toolbar_over_picture.moc"
