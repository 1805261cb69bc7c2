#include "wsproxywebsocket.h"

#include <QDebug>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUrl>

#include "common/logger.h"
#include "tunnel/ws_frame.h"

namespace {

// Payload per frame. A gateway collects a frame whole before it hands it on,
// and some copy it once per read while it grows: bigger frames cost the
// gateway more, smaller ones cost both sides more headers and calls.
const qint64 kFramePayload = 65535;
const int kKeysPerDraw = 32;

} // namespace

WSProxyWebSocket::WSProxyWebSocket()
    : QWebSocket(QString(), QWebSocketProtocol::Version13, nullptr)
{
}

void WSProxyWebSocket::open(const QNetworkRequest &request)
{
    QNetworkProxy proxy(QNetworkProxy::NoProxy);
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(request.url(), QNetworkProxyQuery::TcpSocket));
    if (!proxies.isEmpty())
        proxy = proxies.first();

    QNetworkProxy shown(proxy);
    shown.setCapabilities(QNetworkProxy::Capabilities());
    QString description;
    QDebug(&description) << shown;
    qlog(LOG_INFO, "[wsproxy] ws open, proxy [%s], url [%s]\n", qPrintable(description),
         qPrintable(request.url().toString()));

    setProxy(proxy);
    QWebSocket::open(request);
}

void WSProxyWebSocket::open(const QUrl &url)
{
    open(QNetworkRequest(url));
}

QTcpSocket *WSProxyWebSocket::tcpSocket() const
{
    return findChild<QTcpSocket *>();
}

// The frames are built here and written straight to the socket, in one piece:
// QWebSocket copies a message twice and masks it 4 bytes at a time, and its
// socket sends each frame header as a piece of its own. Its own frames (pings,
// pongs, the close) still go through the same socket buffer, whole and in
// call order, so none lands inside one of these.
qint64 WSProxyWebSocket::sendBinaryFrom(QIODevice *source, qint64 maxBytes)
{
    const qint64 size = qMin(source->bytesAvailable(), maxBytes);
    if (size <= 0)
        return 0;
    QTcpSocket *socket = tcpSocket();
    if (!socket || !isValid())
        return -1;
    const qint64 frames = (size + kFramePayload - 1) / kFramePayload;
    QByteArray wire(int(size + frames * qint64(ws_frame_header_length(size_t(kFramePayload)))),
                    Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(wire.data());
    quint32 keys[kKeysPerDraw];
    int key = kKeysPerDraw;
    for (qint64 done = 0; done < size;) {
        if (key == kKeysPerDraw) {
            QRandomGenerator::system()->fillRange(keys);
            key = 0;
        }
        const qint64 chunk = qMin(size - done, kFramePayload);
        unsigned char *payload = out + ws_frame_header_length(size_t(chunk));
        if (source->read(reinterpret_cast<char *>(payload), chunk) != chunk)
            return -1;
        out += ws_put_frame(out, payload, size_t(chunk), WS_FIN | WS_OPCODE_BINARY,
                            reinterpret_cast<const unsigned char *>(&keys[key++]));
        done += chunk;
    }
    wire.truncate(int(out - reinterpret_cast<unsigned char *>(wire.data())));
    if (socket->write(wire) != wire.size())
        return -1;
    return size;
}
