#pragma once

#include <QAudio>
#include <QAudioDeviceInfo>
#include <QAudioFormat>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <memory>

#include "media/audio_buffer.h"

class AudioFormatConverter;
class QAudioOutput;
class QIODevice;

// Plays the guest's PCM on a local output device in push mode: whole chunks
// go through the jitter buffer (audio_buffer) and are pumped into the device
// whenever it has room, or straight to the device when the latency is 0.
// Lives in the SPICE session's GLib thread with its channel wrapper; the
// output's notify and state signals arrive there too.
class QPlaybackPlayer : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDefaultLatencyMs = 100;
    static constexpr int kMaxLatencyMs = 10000;

    struct Latency {
        int ms;
        const char *source; // "cli", "settings" or "default"
    };
    // The buffer latency: the command line's value when it lies in 0..10000
    // (-1: not given), else the connection setting's (clamped to 10000), else
    // 100 ms. Logs how it was resolved.
    static Latency resolveLatency(int cliLatency, const QString &setting);

    explicit QPlaybackPlayer(QObject *parent = nullptr);
    ~QPlaybackPlayer() override;

    // Where the latency comes from: the command-line value and the text of the
    // connection setting "audio-buffer-latency" (null when absent).
    void setLatencySources(int cliLatency, const QString &setting);

    // `format` is what the device plays; `streamFormat` is what append()
    // receives. When they differ the chunks are converted on their way out.
    void startPlay(const QAudioDeviceInfo &device, const QAudioFormat &format,
                   const QAudioFormat &streamFormat);
    void stopPlay();

    void setNumberFrames(int frames);
    // One whole chunk of getChunkSize() bytes.
    void append(const uchar *chunk);

    int getChunkSize() const { return m_chunkSize; }
    qint64 pendingChunks() const { return m_pushed - m_popped; }
    qint64 pendingMs() const;
    qint64 elapsedMs() const { return m_runClock.isValid() ? m_runClock.elapsed() : 0; }
    QAudioDeviceInfo getAudioDeviceInfo() const { return m_deviceInfo; }
    QAudioFormat getAudioFormat() const { return m_format; }
    void logStats(const char *name);

public slots:
    void onAudioNotify();
    void onStateChanged(QAudio::State state);

private:
    void writeSamples();
    void writeSamplesDirect(const uchar *chunk);
    // Writes one chunk to the device, converted when the device plays another
    // format; what the device does not take now waits in m_pendingOut.
    void writeChunk(const uchar *chunk);
    // Writes what waits; true when nothing is left waiting.
    bool flushPending();
    // Starts a device that has been full without draining for a while.
    void startIfStalled();
    // Bytes one chunk takes on the device.
    int deviceChunkBytes() const;
    int devQueued() const;
    int devBufferSize() const;

    QAudioDeviceInfo m_deviceInfo;
    QAudioFormat m_format;
    QAudioOutput *m_output = nullptr;
    QIODevice *m_device = nullptr;
    audio_buffer *m_buffer = nullptr;
    std::unique_ptr<AudioFormatConverter> m_converter;
    // The device starts playing only once its buffer is full (PulseAudio's
    // pre-buffering), so chunks are split at its edge rather than held back whole.
    QByteArray m_pendingOut;
    qint64 m_fullSince = -1; // run clock ms since when the device has had no room

    int m_cliLatency = -1;
    QString m_latencySetting;
    int m_latencyMs = kDefaultLatencyMs;

    int m_sampleRate = 0;
    int m_channels = 0;
    int m_frameSize = 0;
    int m_framesPerChunk = 480;
    int m_chunkSize = 0;
    qint64 m_chunkDurationNs = 0;

    int m_lastArrival = 0; // ms of the day
    qint64 m_arrivalSum = 0;
    int m_arrivalCount = 0;
    int m_arrivalMin = 0;
    int m_arrivalMax = 0;

    QElapsedTimer m_runClock;
    qint64 m_lastAppend = -1;
    qint64 m_lastNotify = -1;
    qint64 m_maxAppendGap = 0;
    qint64 m_maxNotifyGap = 0;
    qint64 m_lastStats = 0;

    qint64 m_appends = 0;
    qint64 m_pushed = 0;
    qint64 m_popped = 0;
    qint64 m_written = 0;
    qint64 m_notifies = 0;
    qint64 m_underruns = 0;
    qint64 m_popEmpty = 0;
    qint64 m_devFull = 0;
    qint64 m_drops = 0;
};
