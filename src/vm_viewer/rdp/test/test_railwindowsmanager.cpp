// The RemoteApp window manager's geometry rules on one offscreen screen of
// 800 x 600 device pixels, and the window widget's frame tables.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSignalSpy>

#include "monitors/hidpi.h"
#include "vm_viewer/rdp/railwindowsmanager.h"
#include "vm_viewer/rdp/windowareawidget.h"

namespace {

constexpr uint kStyleOverlapped = 0x14CF0000u; // caption, border, system menu, thick frame
constexpr uint kStyleCaptionNoFrame = 0x00C80000u; // caption and system menu, no thick frame

QRect edges(int left, int top, int right, int bottom)
{
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

class RailGeometry : public ::testing::Test
{
protected:
    QImage image{800, 600, QImage::Format_RGB32};
    RailWindowsManager manager{image, nullptr, nullptr};
};

TEST_F(RailGeometry, PartsOutsideTheScreen)
{
    const QRect screen(0, 0, 800, 600);
    ASSERT_EQ(HiDpi::mapScreenFromDPR(QGuiApplication::primaryScreen()), screen);
    struct Case {
        QRect rect;
        QList<QRect> pieces;
    };
    const Case cases[] = {
        {QRect(10, 10, 100, 100), {}},
        {QRect(900, 10, 100, 100), {QRect(900, 10, 100, 100)}},
        // Over the right edge by 30: one strip.
        {QRect(730, 100, 100, 50), {edges(800, 100, 829, 149)}},
        // Over the bottom-right corner: strip, corner, strip, full right, full bottom.
        {QRect(750, 550, 100, 100),
         {edges(800, 550, 849, 599), edges(800, 600, 849, 649), edges(750, 600, 799, 649), edges(800, 550, 849, 649),
          edges(750, 600, 849, 649)}},
        // Over the top-left corner.
        {QRect(-20, -10, 100, 100),
         {edges(-20, -10, -1, -1), edges(0, -10, 79, -1), edges(-20, 0, -1, 89), edges(-20, -10, 79, -1),
          edges(-20, -10, -1, 89)}},
        // Wider than the screen on both sides and over the top.
        {QRect(-10, -5, 820, 50),
         {edges(-10, -5, -1, 44), edges(800, -5, 809, 44), edges(0, -5, 799, -1), edges(-10, -5, 809, -1)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RailWindowsManager::getOffScreenRects(c.rect, QGuiApplication::primaryScreen()), c.pieces)
            << c.rect.x() << "," << c.rect.y();
        EXPECT_EQ(RailWindowsManager::getOffScreenRectList(c.rect).isEmpty(), c.pieces.isEmpty());
    }
}

TEST_F(RailGeometry, ShortestShiftIntoTheScreen)
{
    struct Case {
        QRect rect;
        bool found;
        QPoint offset;
    };
    const Case cases[] = {
        {QRect(10, 10, 100, 100), true, QPoint(0, 0)},
        {QRect(730, 100, 100, 50), true, QPoint(-30, 0)},
        {QRect(-20, 580, 100, 50), true, QPoint(20, -30)},
        {QRect(100, -15, 100, 50), true, QPoint(0, 15)},
        {QRect(0, 0, 900, 100), false, QPoint(7, 7)},
    };
    for (const Case& c : cases) {
        QPoint offset(7, 7);
        EXPECT_EQ(RailWindowsManager::getOffsetToMoveWindowIntoScreens(c.rect, offset), c.found) << c.rect.x();
        EXPECT_EQ(offset, c.offset) << c.rect.x();
    }
}

TEST_F(RailGeometry, ScreenLookupsAndWorkAreas)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    EXPECT_EQ(manager.getScreenByLplPoint(QPoint(800, 10)), screen); // one pixel past the edge
    EXPECT_EQ(manager.getScreenByLplPoint(QPoint(801, 10)), nullptr);
    EXPECT_EQ(manager.getScreenByDplGeometryForOsWin(QRect(790, 10, 100, 100)), screen);
    EXPECT_EQ(manager.getScreenByDplGeometryForOsWin(QRect(900, 10, 100, 100)), nullptr);
    EXPECT_EQ(manager.getScreenNearestToWindow(QRect(900, 10, 100, 100)), screen);

    // A task bar of 40 pixels at the bottom; the pairs come in remote terms.
    manager.setDisplayOffset(QPoint(0, 0));
    manager.setScreenWorkAreas({qMakePair(QRect(0, 0, 800, 600), QRect(0, 0, 800, 560))});
    EXPECT_EQ(manager.getWorkArea(screen), QRect(0, 0, 800, 560));

    struct Case {
        QRect window;
        QMargins margins;
        QMargins fitted;
    };
    const Case cases[] = {
        {QRect(100, 100, 200, 100), QMargins(7, 0, 7, 7), QMargins(7, 0, 7, 7)},
        // The bottom margin would reach into the task bar: cut at its edge.
        {QRect(100, 455, 200, 100), QMargins(7, 0, 7, 7), QMargins(7, 0, 7, 5)},
        // The window's own edge is outside the work area: its margin stays.
        {QRect(100, 500, 200, 100), QMargins(7, 0, 7, 7), QMargins(7, 0, 7, 7)},
        // At the left edge of the screen.
        {QRect(3, 100, 200, 100), QMargins(7, 0, 7, 7), QMargins(3, 0, 7, 7)},
        {QRect(900, 100, 200, 100), QMargins(7, 0, 7, 7), QMargins()},
    };
    for (const Case& c : cases) {
        QMargins m = c.margins;
        manager.fitResizeMarginToWorkArea(m, c.window, screen);
        EXPECT_EQ(m, c.fitted) << c.window.x() << "," << c.window.y();
    }

    QRect r(700, 500, 300, 100);
    manager.fitWindowGeometryIntoScreen(r, screen);
    EXPECT_EQ(r, QRect(500, 460, 300, 100));
}

TEST_F(RailGeometry, PlacingAWindowAsksTheServerForARectangleInTheWorkArea)
{
    manager.setDisplayOffset(QPoint(0, 0));
    manager.setScreenWorkAreas({qMakePair(QRect(0, 0, 800, 600), QRect(0, 0, 800, 560))});
    WindowAreaWidget widget(5, image, nullptr, Qt::Window | Qt::FramelessWindowHint);
    widget.setWindowStyle(kStyleOverlapped);
    QSignalSpy sent(&manager, &RailWindowsManager::clientWindowGeometrySent);
    manager.placeWindowIntoScreen(&widget, QRect(650, 500, 200, 100), nullptr);
    ASSERT_EQ(sent.count(), 1);
    EXPECT_EQ(sent.at(0).at(0).toInt(), 5);
    // With the margins (7, 0, 7, 7): 214 x 107, pushed left and up into the work area.
    EXPECT_EQ(sent.at(0).at(1).toRect(), QRect(586, 453, 214, 107));
}

TEST_F(RailGeometry, AMoveToAScreenOfAnotherScaleKeepsTheGrip)
{
    // The offscreen screen has a scale of 100; a drag started on a screen of
    // 200 halves the window around the grip.
    const QRect start(100, 100, 200, 100);
    const QPoint anchor(150, 110);
    QRect r(300, 200, 200, 100);
    QPoint point;
    EXPECT_FALSE(manager.updateGeometryIfScreenChanges(start, anchor, 100, r, point));
    ASSERT_TRUE(manager.updateGeometryIfScreenChanges(start, anchor, 200, r, point));
    EXPECT_EQ(r, QRect(325, 200, 100, 50));
    EXPECT_EQ(point, QPoint(350, 210));
}

TEST(WindowAreaWidgetTables, ResizeMarginsTitleBarAndClientArea)
{
    QImage image(10, 10, QImage::Format_RGB32);
    WindowAreaWidget thick(1, image, nullptr, Qt::Window);
    thick.setWindowStyle(kStyleOverlapped);
    EXPECT_EQ(thick.getResizeMargins(150), QMargins(7, 0, 7, 7));
    thick.setResizeMarginsValueType(WindowAreaWidget::ThinFrame);
    EXPECT_EQ(thick.getResizeMargins(150), QMargins());
    thick.setResizeMarginsValueType(WindowAreaWidget::Standard);
    // The server's margins replace what they carry; -1 was not sent.
    EXPECT_EQ(thick.updateResizeMargins(QGuiApplication::primaryScreen(), QMargins(10, -1, 10, 10)),
              QMargins(10, 0, 10, 10));
    EXPECT_EQ(thick.getResizeMargins(100), QMargins(10, 0, 10, 10));
    EXPECT_EQ(thick.getResizeMargins(nullptr), QMargins());

    struct Margin {
        int scale;
        int size;
    };
    for (const Margin& m : {Margin{100, 7}, Margin{125, 8}, Margin{150, 10}, Margin{175, 11}, Margin{200, 12},
                            Margin{225, 12}, Margin{110, -1}}) {
        EXPECT_EQ(WindowAreaWidget::scaleToResizeMarginSize(m.scale), m.size) << m.scale;
        WindowAreaWidget plain(2, image, nullptr, Qt::Window);
        plain.setWindowStyle(kStyleCaptionNoFrame);
        EXPECT_EQ(plain.getResizeMargins(m.scale), m.size < 0 ? QMargins() : QMargins(m.size, 0, m.size, m.size));
    }

    struct Bar {
        uint style;
        uint showState;
        int scale;
        int height;
    };
    const Bar bars[] = {
        {kStyleOverlapped, 5, 100, 30}, {kStyleOverlapped, 3, 100, 23}, {0x00C00000u, 5, 100, 25},
        {kStyleOverlapped, 5, 150, 44}, {kStyleOverlapped, 5, 225, 64}, {0x00C00000u, 3, 200, 45},
        {kStyleOverlapped, 5, 110, 0},  {0x00080000u, 5, 100, 0},
    };
    for (const Bar& b : bars) {
        WindowAreaWidget w(3, image, nullptr, Qt::Window);
        w.setWindowStyle(b.style);
        w.setShowState(b.showState);
        w.setScale(b.scale);
        EXPECT_EQ(w.getTitleBarHeight(), b.height) << b.style << " " << b.scale;
    }

    // Without a thick frame at 125 the client area loses the border, 8 pixels
    // left, right and bottom, and the title bar of 37 at the top.
    WindowAreaWidget narrow(4, image, nullptr, Qt::Window);
    narrow.setWindowStyle(kStyleCaptionNoFrame);
    narrow.setScale(125);
    narrow.setShowState(5);
    narrow.setDplGeometry(QRect(100, 100, 300, 200));
    EXPECT_EQ(narrow.getDplClientArea(), edges(109, 138, 390, 290));
}

TEST_F(RailGeometry, TitleBarAndFrameHitTable)
{
    WindowAreaWidget widget(9, image, nullptr, Qt::Window | Qt::FramelessWindowHint);
    widget.setWindowStyle(kStyleOverlapped);
    widget.setShowState(5);
    widget.setDplGeometry(QRect(100, 100, 300, 200)); // right 399, bottom 299
    widget.setCurrentResizeMargins(QMargins(7, 0, 7, 7)); // outer (93, 100) to (406, 306)
    struct Case {
        QPoint p;
        int kind;
    };
    const Case cases[] = {
        {{97, 200}, Rail::Left},      {{405, 200}, Rail::Right},      {{250, 305}, Rail::Bottom},
        {{250, 110}, Rail::Move},     {{250, 130}, Rail::Move},       {{250, 131}, 0},
        {{250, 200}, 0},              {{92, 200}, 0},                 {{407, 200}, 0},
        {{93, 100}, Rail::TopLeft},   {{106, 106}, Rail::TopLeft},    {{107, 100}, Rail::Top},
        {{406, 100}, Rail::TopRight}, {{393, 106}, Rail::TopRight},   {{93, 306}, Rail::BottomLeft},
        {{406, 306}, Rail::BottomRight}, {{392, 306}, Rail::Bottom},  {{100, 200}, Rail::Move},
    };
    for (const Case& c : cases)
        EXPECT_EQ(manager.getMoveSizeType(&widget, c.p), c.kind) << c.p.x() << "," << c.p.y();
}

TEST_F(RailGeometry, DragStepsAndSizeLimits)
{
    struct Case {
        Rail::MoveSizeType type;
        QRect result;
    };
    const Case cases[] = {
        {Rail::Left, QRect(110, 100, 190, 100)},  {Rail::Right, QRect(100, 100, 210, 100)},
        {Rail::Top, QRect(100, 105, 200, 95)},    {Rail::TopLeft, QRect(110, 105, 190, 95)},
        {Rail::BottomRight, QRect(100, 100, 210, 105)}, {Rail::Move, QRect(110, 105, 200, 100)},
        {Rail::KeyboardMove, QRect(110, 105, 200, 100)}, {Rail::KeyboardSize, QRect(100, 100, 200, 100)},
    };
    for (const Case& c : cases) {
        QPoint pos(100, 100);
        QSize size(200, 100);
        RailWindowsManager::changeGeometry(pos, size, c.type, QPoint(10, 5));
        EXPECT_EQ(QRect(pos, size), c.result) << c.type;
    }

    // Below the minimum width the window keeps its current width and left edge.
    WindowAreaWidget widget(9, image, nullptr, Qt::Window | Qt::FramelessWindowHint);
    widget.setGeometry(100, 100, 200, 100);
    widget.setProperty("RailMinimumSize", QSize(150, 50));
    widget.setProperty("RailMaximumSize", QSize(400, 300));
    QPoint pos(100, 100);
    QSize size(120, 80);
    RailWindowsManager::applyRailWidgetConstraints(pos, size, &widget);
    EXPECT_EQ(QRect(pos, size), QRect(100, 100, 200, 80));

    // Keyboard size: Left then Up picks the top-left corner; another Up does not change it.
    EXPECT_TRUE(manager.upgradeGeometryChangeSubType(Rail::Left));
    EXPECT_TRUE(manager.upgradeGeometryChangeSubType(Rail::Top));
    EXPECT_FALSE(manager.upgradeGeometryChangeSubType(Rail::Top));
    EXPECT_EQ(RailWindowsManager::getCursorPositionForGeometryChangeBySize(QRect(100, 100, 200, 100), Rail::TopLeft),
              QPoint(100, 100));
    EXPECT_EQ(RailWindowsManager::getCursorPositionForGeometryChangeBySize(QRect(100, 100, 200, 100),
                                                                            Rail::BottomRight),
              QPoint(300, 200));
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
