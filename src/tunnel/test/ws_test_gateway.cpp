// A WebSocket gateway for the tunnel tests: echoes binary messages (except a
// kept session's all-zero sign of life, which a gateway takes), or refuses
// every upgrade with 403. It reports what it sees, one line per event, into
// the events file named on its command line:
//   PORT <port>
//   CONNECT <n> ua=<User-Agent> gusid=<X-QLMR-GUSID> ursi=<X-QLMR-URSI>
//   MSG <size> zero=<0|1>
//   CLOSE <n>
// Usage: ws_test_gateway <events file> echo|refuse

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QNetworkRequest>
#include <QTextStream>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    QFile events(QString::fromLocal8Bit(argv[1]));
    if (!events.open(QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered))
        return 2;
    const bool refuse = qstrcmp(argv[2], "refuse") == 0;
    auto report = [&events](const QString &line) {
        events.write((line + QLatin1Char('\n')).toUtf8());
        events.flush();
    };

    QWebSocketServer server(QStringLiteral("test-gateway"), QWebSocketServer::NonSecureMode);
    if (refuse) {
        QObject::connect(&server, &QWebSocketServer::originAuthenticationRequired,
                         [](QWebSocketCorsAuthenticator *authenticator) {
                             authenticator->setAllowed(false);
                         });
    }
    int connections = 0;
    QObject::connect(&server, &QWebSocketServer::newConnection, [&]() {
        while (QWebSocket *socket = server.nextPendingConnection()) {
            const int n = ++connections;
            const QNetworkRequest request = socket->request();
            report(QStringLiteral("CONNECT %1 ua=%2 gusid=%3 ursi=%4")
                       .arg(n)
                       .arg(QString::fromLatin1(request.rawHeader("User-Agent")),
                            QString::fromLatin1(request.rawHeader("X-QLMR-GUSID")),
                            QString::fromLatin1(request.rawHeader("X-QLMR-URSI"))));
            QObject::connect(socket, &QWebSocket::binaryMessageReceived,
                             [socket, &report](const QByteArray &message) {
                                 const bool zero = message.count('\0') == message.size();
                                 report(QStringLiteral("MSG %1 zero=%2")
                                            .arg(message.size())
                                            .arg(zero ? 1 : 0));
                                 // Echoed, the sign of life could reach the next
                                 // connection of a kept session as its data.
                                 if (!zero)
                                     socket->sendBinaryMessage(message);
                             });
            QObject::connect(socket, &QWebSocket::disconnected, [socket, n, &report]() {
                report(QStringLiteral("CLOSE %1").arg(n));
                socket->deleteLater();
            });
        }
    });
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 3;
    report(QStringLiteral("PORT %1").arg(server.serverPort()));
    return app.exec();
}
