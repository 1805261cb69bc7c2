#pragma once

#include <QAudioDeviceInfo>
#include <QAudioFormat>
#include <QByteArray>
#include <QThread>

#include <atomic>

// Reads the local input device on a thread of its own and emits each block it
// reads (up to one chunk), converted to the format the peer asked for when the
// device records another one. Blocks of pure silence are not emitted.
class QRecordThread : public QThread
{
    Q_OBJECT
public:
    QRecordThread() = default;
    ~QRecordThread() override;

    // Starts capturing from `device` in `format` when the thread is idle and the
    // device takes the format; blocks leave in `sendFormat`. A running thread
    // keeps its device and formats.
    void startRecord(const QAudioDeviceInfo &device, const QAudioFormat &format,
                     const QAudioFormat &sendFormat);
    // Blocks until the capture loop has left.
    void stopRecord();

    void setNumberFrames(int frames) { m_framesPerChunk = frames; }
    QAudioDeviceInfo getAudioDeviceInfo() const { return m_deviceInfo; }
    QAudioFormat getAudioFormat() const { return m_format; }

    // True when every byte of the block is zero.
    static bool isSilence(const QByteArray &block);

signals:
    // Record thread.
    void dataReceived(const QByteArray &block);

protected:
    // Record thread.
    void run() override;

private:
    QAudioDeviceInfo m_deviceInfo;
    QAudioFormat m_format;
    QAudioFormat m_sendFormat;
    std::atomic<int> m_framesPerChunk{480};
    int m_chunkSize = 0; // record thread
};
