#pragma once

#include <QString>

#include <atomic>

#include "app/sessiontype.h"
#include "spice/qspiceobject.h"

class QSpiceSession;
class QSpiceWebDAVChannel;

// Folder sharing of one SPICE or velk session: the library serves the folder in
// the session's "shared-dir" over the WebDAV channel, read-only as
// "share-dir-ro" says. It wraps no library object. A Qt child of the session,
// so it lives in the GLib thread with it; the folder action it switches lives
// in the GUI thread and is changed there.
class QSpiceSharingDirManager : public QSpiceObject
{
    Q_OBJECT
public:
    explicit QSpiceSharingDirManager(QSpiceSession *session);

    // Any thread. Velk sessions report the sharing state to the guest.
    void setSessionType(SESSION_TYPE type) { m_sessionType = type; }
    // GLib thread (session opening): the home folder is shared when the WebDAV
    // channel first opens.
    void enableShareHomeDirOnStart();
    // GLib thread. Shares the home folder once, when it was asked for and the
    // folder action is not restricted; true when it did.
    bool redirectHomeDirectoryOnStart();

public slots:
    // GLib thread. An empty path stops the sharing: the guest loses the folder.
    void redirectDirectory(const QString &path, bool readOnly);
    void channelCreated(QSpiceWebDAVChannel *channel);
    void channelDestroyed(int id);
    void channelStateChanged(int type, int id, bool opened);
    void channelError(int event);

signals:
    void errMsg(const QString &message);

private:
    QSpiceSession *m_session;
    QSpiceWebDAVChannel *m_channel = nullptr; // GLib thread
    std::atomic<int> m_sessionType{SESSION_TYPE_SPICE};
    std::atomic<bool> m_shareHomeOnStart{false};
};
