// The in-process proxy on the gateway path (TCP -> proxy -> websockify -> TCP)
// on loopback: throughput, the proxy thread's CPU per GiB and the process's
// peak resident growth while it runs, against a direct TCP connection and,
// when the measuring kit is there, its small Python tunnel as the reference,
// run by run in turn; then the other way (a server behind websockify sends,
// the client reads). Run by scripts/bench-proxy; not a test.
//   bench_wsproxy [MB per run, default 512] [runs, default 3]
//   QLMR_BENCH_KIT   the measuring kit's folder (its lib/ws_tcp_bridge.py)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include "peerprocess.h"
#include "proxythread.h"

namespace {

const double kGiB = 1024.0 * 1024.0 * 1024.0;

// Counts what arrives, in a thread of its own so that it never waits for the
// sender's event loop.
class Sink : public QTcpServer
{
public:
    std::atomic<qint64> received{0};

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QIODevice::readyRead, socket, [this, socket] {
            static thread_local char buffer[1 << 16];
            qint64 n;
            while ((n = socket->read(buffer, sizeof buffer)) > 0)
                received += n;
        });
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    }
};

// A blocking socket connected to 127.0.0.1:`port`, or -1.
int connectLoopback(quint16 port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends `total` bytes to `port` with a plain blocking socket and returns bytes
// per second until the sink has counted them all, or -1.
double measure(quint16 port, Sink &sink, qint64 total)
{
    const qint64 start = sink.received;
    const int fd = connectLoopback(port);
    if (fd < 0)
        return -1;
    const QByteArray chunk(256 * 1024, 'b');
    QElapsedTimer clock;
    clock.start();
    for (qint64 sent = 0; sent < total;) {
        const ssize_t n = send(fd, chunk.constData(), size_t(qMin<qint64>(chunk.size(), total - sent)), MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        sent += n;
    }
    while (sink.received - start < total && clock.elapsed() < 120000)
        QThread::msleep(1);
    const qint64 elapsed = clock.elapsed();
    close(fd);
    return sink.received - start < total ? -1 : double(total) * 1000.0 / double(qMax<qint64>(1, elapsed));
}

// Sends `total` bytes to every connection it accepts, then closes it: the
// far side of the gateway-to-client direction.
class Source
{
public:
    explicit Source(qint64 total)
        : m_total(total)
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        listen(m_listener, 4);
        m_thread = std::thread([this] { serve(); });
    }
    ~Source()
    {
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    // A connection of its own per sender: the gateway's start-up probe gets
    // one too, and must not hold up the next.
    void serve()
    {
        int fd;
        while ((fd = accept(m_listener, nullptr, nullptr)) >= 0) {
            std::thread([fd, total = m_total] {
                const QByteArray chunk(256 * 1024, 's');
                for (qint64 sent = 0; sent < total;) {
                    const ssize_t n =
                        send(fd, chunk.constData(), size_t(qMin<qint64>(chunk.size(), total - sent)), MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    sent += n;
                }
                close(fd);
            }).detach();
        }
    }

    qint64 m_total;
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

// Reads `total` bytes from `port` and returns bytes per second, or -1.
double receiveAll(quint16 port, qint64 total)
{
    const int fd = connectLoopback(port);
    if (fd < 0)
        return -1;
    static char buffer[1 << 18];
    QElapsedTimer clock;
    clock.start();
    qint64 received = 0;
    while (received < total) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        received += n;
    }
    const qint64 elapsed = clock.elapsed();
    close(fd);
    return received < total ? -1 : double(total) * 1000.0 / double(qMax<qint64>(1, elapsed));
}

double cpuSeconds(clockid_t clock)
{
    timespec now = {};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// utime + stime of a process, in seconds.
double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // fields after the command name, which may hold blanks
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// A kB figure from /proc/<pid>/status ("VmRSS", "VmHWM").
double statusMiB(const char *pid, const char *key)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(QLatin1String(pid)));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key) + 1).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// Restarts the process's peak resident figure and returns the resident MiB now.
double restartPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
    clearRefs.close();
    return statusMiB("self", "VmRSS:");
}

// Starts `runner` towards `url`, its thread named for profilers; false when it
// does not start. The WebSocket closes with the local connection, as the
// pair then ends: a proxy serves one run, as the next connection would find
// no gateway connection to join.
bool startProxy(ProxyThread &runner, const QString &url, const char *name, clockid_t *clock)
{
    runner.proxy()->setProxyWs(url);
    runner.proxy()->setWsBehaviorOnCloseTcpEndpoint(true);
    if (runner.start() != WSProxy::NoError) {
        std::fprintf(stderr, "the proxy did not start\n");
        return false;
    }
    runner.run([name, clock] {
        pthread_setname_np(pthread_self(), name);
        pthread_getcpuclockid(pthread_self(), clock);
    });
    return true;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Figures {
    std::vector<double> mbps, cpuPerGiB, peakMiB;
};

void print(const char *label, const Figures &figures)
{
    std::printf("%-22s %10.1f MB/s", label, median(figures.mbps) / 1e6);
    if (!figures.cpuPerGiB.empty())
        std::printf(" %8.2f CPU s/GiB", median(figures.cpuPerGiB));
    if (!figures.peakMiB.empty())
        std::printf(" %8.1f MiB peak", median(figures.peakMiB));
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 512;
    const int runs = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    const qint64 total = megabytes * 1024 * 1024;
    const QString bridge = qEnvironmentVariable("QLMR_BENCH_KIT") + QStringLiteral("/lib/ws_tcp_bridge.py");
    const bool withReference = qEnvironmentVariableIsSet("QLMR_BENCH_KIT") && QFileInfo::exists(bridge);

    QThread sinkThread;
    Sink sink;
    sink.listen(QHostAddress::LocalHost, 0);
    sink.moveToThread(&sinkThread);
    sinkThread.start();

    PeerProcess websockify;
    quint16 gatewayPort = 0;
    if (!websockify.start(QStringLiteral("websockify"), [&](quint16 listen) {
            return QStringList{QStringLiteral("127.0.0.1:%1").arg(listen),
                               QStringLiteral("127.0.0.1:%1").arg(sink.serverPort())};
        }, &gatewayPort)) {
        std::fprintf(stderr, "websockify did not start\n");
        return 1;
    }
    const QString gatewayUrl = QStringLiteral("ws://127.0.0.1:%1/").arg(gatewayPort);
    Figures direct, proxied, reference;
    bool ok = true;
    for (int run = 0; run < runs && ok; ++run) {
        const double directRate = measure(sink.serverPort(), sink, total);
        direct.mbps.push_back(directRate);

        ProxyThread runner;
        clockid_t proxyClock = CLOCK_THREAD_CPUTIME_ID;
        if (!startProxy(runner, gatewayUrl, "proxy", &proxyClock))
            return 1;
        const double residentBefore = restartPeak();
        const double cpuBefore = cpuSeconds(proxyClock);
        const double proxyRate = measure(runner.proxy()->getListeningPort(), sink, total);
        proxied.cpuPerGiB.push_back((cpuSeconds(proxyClock) - cpuBefore) * kGiB / double(total));
        proxied.peakMiB.push_back(statusMiB("self", "VmHWM:") - residentBefore);
        proxied.mbps.push_back(proxyRate);
        ok = directRate > 0 && proxyRate > 0;

        if (withReference && ok) {
            PeerProcess tunnel;
            quint16 port = 0;
            if (!tunnel.start(QStringLiteral("/usr/bin/python3"), [&](quint16 listen) {
                    return QStringList{bridge, QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(listen),
                                       QStringLiteral("--url"), gatewayUrl};
                }, &port)) {
                std::fprintf(stderr, "the reference tunnel did not start\n");
                return 1;
            }
            const double before = processCpuSeconds(tunnel.pid());
            const double rate = measure(port, sink, total);
            reference.cpuPerGiB.push_back((processCpuSeconds(tunnel.pid()) - before) * kGiB / double(total));
            reference.peakMiB.push_back(statusMiB(QByteArray::number(tunnel.pid()).constData(), "VmHWM:"));
            reference.mbps.push_back(rate);
            ok = rate > 0;
        }
    }

    // The other way: the gateway sends, the client reads.
    Source source(total);
    PeerProcess websockifyBack;
    quint16 backPort = 0;
    Figures back;
    if (ok) {
        if (!websockifyBack.start(QStringLiteral("websockify"), [&](quint16 listen) {
                return QStringList{QStringLiteral("127.0.0.1:%1").arg(listen),
                                   QStringLiteral("127.0.0.1:%1").arg(source.port())};
            }, &backPort)) {
            std::fprintf(stderr, "websockify did not start\n");
            return 1;
        }
        for (int run = 0; run < runs && ok; ++run) {
            ProxyThread backRunner;
            clockid_t backClock = CLOCK_THREAD_CPUTIME_ID;
            if (!startProxy(backRunner, QStringLiteral("ws://127.0.0.1:%1/").arg(backPort), "proxy-back",
                            &backClock))
                return 1;
            const double residentBefore = restartPeak();
            const double cpuBefore = cpuSeconds(backClock);
            const double rate = receiveAll(backRunner.proxy()->getListeningPort(), total);
            back.cpuPerGiB.push_back((cpuSeconds(backClock) - cpuBefore) * kGiB / double(total));
            back.peakMiB.push_back(statusMiB("self", "VmHWM:") - residentBefore);
            back.mbps.push_back(rate);
            ok = rate > 0;
        }
    }

    std::printf("bytes per run: %lld, runs: %d, medians\n", static_cast<long long>(total), runs);
    print("direct TCP", direct);
    print("proxy + websockify", proxied);
    if (withReference) {
        print("ws-py + websockify", reference);
        std::printf("(ws-py: the kit's Python tunnel; its peak is the whole process's)\n");
        if (median(reference.cpuPerGiB) > 0)
            std::printf("proxy CPU / ws-py CPU: %.3f\n", median(proxied.cpuPerGiB) / median(reference.cpuPerGiB));
    }
    print("gateway -> proxy (back)", back);

    QMetaObject::invokeMethod(&sink, [&sink] { sink.close(); }, Qt::BlockingQueuedConnection);
    sinkThread.quit();
    sinkThread.wait();
    return ok ? 0 : 1;
}
