// The microphone of SPICE sessions: the record channel's state allows or
// forbids the microphone action, whose switch mutes or unmutes the channel.
// Guest sound plays by itself in the session layer. GUI thread.
#include "app/viewerapplication.h"

#include <QAction>

#include "spice/qspicesession.h"
#include "ui/vieweractions.h"

void ViewerApplication::audioBind()
{
    QAction* action = ViewerActions::instance()->microphoneAction;
    sessionConnections << connect(action, &QAction::triggered, spiceSession, &QSpiceSession::forwardMic);
    sessionConnections << connect(spiceSession, &QSpiceSession::micOpened, this, &ViewerApplication::micOpened);
}

void ViewerApplication::micOpened(bool available)
{
    QAction* action = ViewerActions::instance()->microphoneAction;
    action->setChecked(false);
    action->setEnabled(available);
    action->setToolTip(available ? tr("Microphone forwarding") : ViewerActions::tr("Restricted by policy"));
}
