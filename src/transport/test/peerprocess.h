#pragma once

#include <QProcess>
#include <QStringList>

#include <functional>

// An outside test peer (websockify, qemu) on 127.0.0.1: started on a free
// port, waited for until it listens there itself, and stopped by its own
// process id when done.
class PeerProcess
{
public:
    ~PeerProcess();

    // Runs `program` with `arguments(port)` for a port that was free a moment
    // ago. Another program may take that port first (tests run in parallel):
    // then the peer fails or something else answers there, and it is tried
    // again on another port. Sets *port to the port it listens on.
    bool start(const QString &program, const std::function<QStringList(quint16)> &arguments, quint16 *port);
    qint64 pid() const { return m_process.processId(); }
    void suspend();
    void resume();

private:
    bool startOn(const QString &program, const QStringList &arguments, quint16 port);
    void signalAll(int signal);

    QProcess m_process;
};
