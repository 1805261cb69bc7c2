#pragma once

#include <QByteArray>

#include "spice/qspicechannel.h"

class QRecordThread;

// Record channel: the local microphone towards the guest. Capture runs while
// the library asks for it; nothing is sent until the user unmutes. Created,
// used and deleted in the GLib thread.
class QSpiceRecordChannel : public QSpiceChannel
{
    Q_OBJECT
    friend class QSpiceRecordChannelHelper;

public:
    QSpiceRecordChannel(void *channel, QSpiceSession *session);
    ~QSpiceRecordChannel() override;

    void stopRecord();

public slots:
    void enableMic(bool enable);

private slots:
    void sendRecordData(const QByteArray &data);

private:
    void recordStart(int channels, int rate);

    QRecordThread *m_recordThread;
    bool m_muted = true;
};
