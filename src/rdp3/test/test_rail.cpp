// The RemoteApp channel's pure rules: window flags from Win32 styles, the
// hidden system applications, and the window record's copy of the orders.
#include <gtest/gtest.h>

#include <cstring>

#include "rdp3/rail.h"
#include "rdp3/windowinfo.h"

namespace {

TEST(Rail, WindowFlagsFromStyles)
{
    struct Case {
        quint32 style;
        quint32 extendedStyle;
        Qt::WindowFlags flags;
    };
    const Case cases[] = {
        {0x14CF0000, 0x00040000, Qt::Window | Qt::FramelessWindowHint},
        {0x80C80000, 0, Qt::Dialog | Qt::FramelessWindowHint},         // popup, caption, system menu
        {0x80000000, 0, Qt::ToolTip | Qt::FramelessWindowHint},        // popup alone
        {0x80C80000, 0x8, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint},
        {0x00000000, 0x8, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint},
    };
    for (const Case& c : cases) {
        WINDOW_STATE_ORDER state{};
        state.style = c.style;
        state.extendedStyle = c.extendedStyle;
        EXPECT_EQ(Rail::styleToWindowFlags(&state), c.flags) << std::hex << c.style;
    }
}

TEST(Rail, SystemApplicationsAreHidden)
{
    EXPECT_TRUE(Rail::isApplicationAccepted(QStringLiteral("qlmr_test_app.exe")));
    EXPECT_TRUE(Rail::isApplicationAccepted(QString()));
    EXPECT_FALSE(Rail::isApplicationAccepted(QStringLiteral("C:\\Windows\\System32\\LogonUI.exe")));
    EXPECT_FALSE(Rail::isApplicationAccepted(QStringLiteral("RDPINIT")));
    EXPECT_FALSE(Rail::isApplicationAccepted(QStringLiteral("windows.immersivecontrolpanel_cw5n1h2txyewy")));
    EXPECT_FALSE(Rail::isApplicationAccepted(QStringLiteral("Microsoft.Windows.ShellExperienceHost_x")));
}

TEST(WindowInfo, OrdersOverwriteOnlyWhatTheyCarry)
{
    WindowInfo info;
    const char16_t title[] = u"Editor";
    RECTANGLE_16 rects[2] = {{0, 0, 10, 10}, {5, 5, 20, 20}};
    WINDOW_ORDER_INFO order{};
    WINDOW_STATE_ORDER state{};
    order.windowId = 7;
    order.fieldFlags = WINDOW_ORDER_STATE_NEW | WINDOW_ORDER_FIELD_STYLE | WINDOW_ORDER_FIELD_TITLE
                       | WINDOW_ORDER_FIELD_WND_OFFSET | WINDOW_ORDER_FIELD_WND_SIZE | WINDOW_ORDER_FIELD_WND_RECTS
                       | WINDOW_ORDER_FIELD_RESIZE_MARGIN_X;
    state.style = 0x80C80000;
    state.titleInfo.string = reinterpret_cast<BYTE*>(const_cast<char16_t*>(title));
    state.titleInfo.length = 12;
    state.windowOffsetX = 40;
    state.windowOffsetY = 30;
    state.windowWidth = 300;
    state.windowHeight = 200;
    state.numWindowRects = 2;
    state.windowRects = rects;
    state.resizeMarginLeft = 5;
    state.resizeMarginRight = 6;
    ASSERT_TRUE(info.updateWindowState(&order, &state));
    EXPECT_FALSE(info.updateWindowState(nullptr, &state));
    EXPECT_EQ(info.windowRect(), QRect(40, 30, 300, 200));
    EXPECT_EQ(info.resizeMargins(), QMargins(5, -1, 6, -1));
    EXPECT_EQ(info.creationStyle, 0x80C80000u);
    EXPECT_FALSE(info.mainWindow); // a popup

    // The record holds its own copies.
    std::memset(rects, 0, sizeof(rects));
    EXPECT_EQ(info.state->numWindowRects, 2u);
    EXPECT_EQ(info.state->windowRects[1].right, 20);
    EXPECT_EQ(QString::fromUtf16(reinterpret_cast<const char16_t*>(info.state->titleInfo.string),
                                 info.state->titleInfo.length / 2),
              QStringLiteral("Editor"));

    // A later move keeps the title and the style; the margins it lacks read -1.
    WINDOW_STATE_ORDER moved{};
    order.fieldFlags = WINDOW_ORDER_FIELD_WND_OFFSET | WINDOW_ORDER_FIELD_STYLE;
    moved.windowOffsetX = 60;
    moved.windowOffsetY = 50;
    moved.style = 0x14CF0000;
    ASSERT_TRUE(info.updateWindowState(&order, &moved));
    EXPECT_EQ(info.windowRect(), QRect(60, 50, 300, 200));
    EXPECT_EQ(info.resizeMargins(), QMargins(-1, -1, -1, -1));
    EXPECT_EQ(info.state->titleInfo.length, 12);
    EXPECT_TRUE(info.mainWindow);
    EXPECT_EQ(info.creationStyle, 0x80C80000u); // not a new window
    EXPECT_EQ(info.unreportedFieldFlags & WINDOW_ORDER_FIELD_TITLE, quint32(WINDOW_ORDER_FIELD_TITLE));
}

} // namespace
