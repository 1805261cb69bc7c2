#pragma once

#include <QMargins>
#include <QRect>

#include <freerdp/window.h>

// The client's view of one RemoteApp window: the state that the server's
// window orders carried so far. Each order overwrites only the fields it
// carries; the title and rectangle lists are deep copies owned here.
class WindowInfo
{
public:
    WindowInfo();
    ~WindowInfo();
    WindowInfo(const WindowInfo &) = delete;
    WindowInfo &operator=(const WindowInfo &) = delete;

    // Applies one order; false (and nothing changed) when an argument is null.
    bool updateWindowState(const WINDOW_ORDER_INFO *orderInfo, const WINDOW_STATE_ORDER *windowState);

    QRect windowRect() const;
    // -1 for each margin the last order did not carry.
    QMargins resizeMargins() const;

    quint32 windowId = 0;
    quint32 lastFieldFlags = 0;
    // Every field carried since the window was created, until it is first reported.
    quint32 unreportedFieldFlags = 0;
    WINDOW_STATE_ORDER *state;
    quint32 creationStyle = 0;
    quint32 creationExtendedStyle = 0;
    bool accepted = false;
    bool reported = false;
    bool mainWindow = false;

private:
    void freeBlocks();
};
