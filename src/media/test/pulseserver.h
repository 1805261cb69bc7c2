#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A private PulseAudio server for tests: no configuration of the machine, a
// native socket in a temporary folder, one null sink "qlmr_null" as the default
// output and its monitor as the default input. start() points this process
// (and the children it starts) at it through PULSE_SERVER; the server dies with us.
class PulseServer
{
public:
    static constexpr int kRate = 48000; // of capture() and play()

    PulseServer();
    PulseServer(const PulseServer &) = delete;
    PulseServer &operator=(const PulseServer &) = delete;
    ~PulseServer();

    bool start(QString *error);
    void stop();

    // Records the sink's monitor (S16LE mono at kRate) from now until
    // takeCapture(); while it records, the sink plays at the recorder's pace.
    bool startCapture();
    // Everything captured since startCapture(); the capture goes on.
    QByteArray captured();
    // Everything captured; ends the capture.
    QByteArray takeCapture();
    // Plays S16LE mono at kRate into the sink; returns at once.
    bool play(const QByteArray &samples);
    // Waits for the last play() to end (bounded).
    bool waitPlayed(int ms);

private:
    QTemporaryDir m_dir;
    pid_t m_pid = -1;
    QProcess m_capture;
    QByteArray m_captured;
    QProcess m_player;
};
