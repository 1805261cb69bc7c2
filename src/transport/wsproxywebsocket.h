#pragma once

#include <QWebSocket>

class QIODevice;
class QNetworkRequest;
class QTcpSocket;
class QUrl;

// The gateway side of one connection pair.
class WSProxyWebSocket : public QWebSocket
{
    Q_OBJECT

public:
    WSProxyWebSocket();

    // Both pick the system's proxy for the gateway URL before opening.
    void open(const QNetworkRequest &request);
    void open(const QUrl &url);

    // The socket the WebSocket talks through, or null before it exists.
    QTcpSocket *tcpSocket() const;

    // Reads what `source` holds, up to `maxBytes`, and sends it as binary
    // messages. Returns the count read, or -1 when there was something to
    // send and the WebSocket is not open.
    qint64 sendBinaryFrom(QIODevice *source, qint64 maxBytes);
};
