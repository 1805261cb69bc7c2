// Keyboard focus of the session windows as one state: focus entering them
// from elsewhere, and leaving them for another application. GUI thread.
#include "app/viewerapplication.h"


#include "monitors/monitorareaviewersmanager.h"
#include "vm_viewer/rdp/railwindowsmanager.h"

bool ViewerApplication::isMonitorWindow(QWindow* window) const
{
    return (viewersManager && viewersManager->haveWindow(window)) || (railManager && railManager->haveWindow(window));
}

void ViewerApplication::checkWindowFocus(QWindow* window)
{
    QWindow* counted = isMonitorWindow(window) ? window : nullptr;
    switchKeyboardFocus(counted == nullptr);
    // Moving between session windows is neither in nor out.
    if (counted && !focusedWindow) {
        checkKeyboardModifiers(false);
        checkKeyboardLayout(false);
        emit vmFocusedIn();
    } else if (!counted && focusedWindow) {
        emit vmFocusedOut();
    }
    focusedWindow = counted;
}
