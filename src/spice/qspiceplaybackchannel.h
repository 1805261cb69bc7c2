#pragma once

#include <QByteArray>
#include <QElapsedTimer>

#include "spice/qspicechannel.h"

class QAudioDeviceInfo;
class QAudioFormat;
class QPlaybackPlayer;

// Playback channel: guest audio towards the local speakers. The library's
// payloads are cut into whole chunks for the player. Created, used and deleted
// in the GLib thread.
class QSpicePlaybackChannel : public QSpiceChannel
{
    Q_OBJECT
    friend class QSpicePlaybackChannelHelper;

public:
    QSpicePlaybackChannel(void *channel, QSpiceSession *session);
    ~QSpicePlaybackChannel() override;

    // Appends a payload and hands every whole chunk to the player; returns the
    // bytes left over (less than one chunk).
    int appendAligned(const void *data, int size);
    void resetSampleBuffer();
    void logPayloadStats(const char *name);

private:
    // `format` is the stream's, `deviceFormat` what the device plays.
    void playbackStart(const QAudioDeviceInfo &device, const QAudioFormat &deviceFormat,
                       const QAudioFormat &format);

    QPlaybackPlayer *m_player;
    QByteArray m_accumulator;
    QElapsedTimer m_payloadClock;
    qint64 m_lastPayload = -1;
    qint64 m_maxPayloadGap = 0;
    qint64 m_lastStats = 0;
    qint64 m_payloads = 0;
    qint64 m_bytes = 0;
    qint64 m_blocks = 0;
    qint64 m_mismatches = 0;
    qint64 m_overflows = 0;
};
