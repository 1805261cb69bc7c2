// The RemoteApp windows of an RDP session: the switch from the desktop
// windows to one local window per remote application window when the
// server starts its window list, and back when it stops. GUI thread.
#include "app/viewerapplication.h"

#include <QGuiApplication>

#include "common/logger.h"
#include "monitors/displaydata.h"
#include "monitors/monitorareaviewersmanager.h"
#include "monitors/monitormanager.h"
#include "rdp3/entrypoints.h"
#include "rdp3/rail.h"
#include "vm_viewer/rdp/railwindowsmanager.h"

/* connection thread: only makes connections, whose receivers live in the GUI thread */
void ViewerApplication::onRailConnect(Rail* rail)
{
    if (!rail)
        return;
    // The channel goes on only once the windows' receiver exists and is wired.
    connect(rail, &Rail::arcBegan, this, [this] {
        viewersManager.reset();
        turnOnRailMode();
    }, Qt::BlockingQueuedConnection);
    EntryPoints* entry = rdpEntry;
    if (entry)
        connect(rail, &Rail::arcCompleted, entry, &EntryPoints::sendRailWorkArea);
    connect(rail, &Rail::desktopNonMonitored, this, [this] {
        dropRailManager();
        turnOnDesktopMode();
    });
}

void ViewerApplication::onRailDisconnect(const Rail*)
{
    dropRailManager();
}

void ViewerApplication::dropRailManager()
{
    if (railManager)
        railManager->deleteLater();
    railManager = nullptr;
}

void ViewerApplication::turnOnRailMode()
{
    if (railManager || !rdpEntry || !monitorManager)
        return;
    DisplayData* display = monitorManager->getDisplay(0);
    if (!display) {
        qlog(LOG_ERROR, "RemoteApp windows without a display\n");
        return;
    }
    // The windows show the display's frame image; when the server starts its
    // window list before the first picture, they are built now over that image
    // and paint once it arrives, so none of the window orders is lost.
    if (display->getPrimaryImage()->isNull())
        qlog(LOG_INFO, "RemoteApp windows wait for the first picture\n");
    EntryPoints* entry = rdpEntry;
    auto* manager = new RailWindowsManager(*display->getPrimaryImage(), entry, nullptr);
    railManager = manager;
    connect(qApp, &QGuiApplication::focusWindowChanged, manager, &RailWindowsManager::checkWindowFocus);
    setConnection(manager, entry->getRail());
    connect(manager, &RailWindowsManager::mouseMoved, entry, &EntryPoints::sendMouseMove);
    manager->setDisplayOffset(entry->getMonitorLocalShift());
    manager->setImageOffset(entry->getImageOffset());
    manager->setScreenWorkAreas(entry->getScreenWorkAreas());
}

void ViewerApplication::setConnection(RailWindowsManager* manager, Rail* rail)
{
    if (!manager || !rail)
        return;
    connect(rail, &Rail::windowCreated, manager, &RailWindowsManager::onWindowCreate);
    connect(rail, &Rail::windowUpdated, manager, &RailWindowsManager::onWindowUpdate);
    connect(rail, &Rail::windowDeleted, manager, &RailWindowsManager::onWindowDelete);
    connect(rail, &Rail::windowTitleChanged, manager, &RailWindowsManager::onWindowTitleChange);
    connect(rail, &Rail::windowFlagsChanged, manager, &RailWindowsManager::onWindowFlagsChange);
    connect(rail, &Rail::windowShowStateChanged, manager, &RailWindowsManager::onWindowShowStateChange);
    connect(rail, &Rail::activeWindowIdChanged, manager, &RailWindowsManager::onActiveWindowIdChange);
    connect(rail, &Rail::zOrderChanged, manager, &RailWindowsManager::onZOrderChange);
    connect(rail, &Rail::localMoveSizeRecieved, manager, &RailWindowsManager::onLocalMoveSizeRecieve);
    connect(rail, &Rail::minMaxInfoRecieved, manager, &RailWindowsManager::onMinMaxInfoRecieve);
    connect(manager, &RailWindowsManager::clientSystemCommandSent, rail, &Rail::sendClientSystemCommand);
    connect(manager, &RailWindowsManager::clientActivateSent, rail, &Rail::sendClientActivate);
    connect(manager, &RailWindowsManager::clientWindowMoveSent, rail,
            qOverload<int, int, int, int, int>(&Rail::sendClientWindowMove));
    connect(manager, &RailWindowsManager::clientWindowGeometrySent, rail,
            qOverload<int, const QRect&>(&Rail::sendClientWindowMove));
}
