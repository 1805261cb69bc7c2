// The tunnel library in process: tunnels through websockify to a TCP echo
// server, and through the test gateway where it refuses the upgrade.

#include <gtest/gtest.h>

#include <cerrno>

#include "tunnel/cli_lws_p.h"
#include "tunnel/tunnel.h"
#include "tunnel_test_support.h"

using namespace tt;

namespace {

// Short enough for quick stops; the launcher uses 500 ms.
constexpr long kTimeoutUs = 100000;

std::atomic<int> exitCalls{0};
std::atomic<int> errorCalls{0};
std::atomic<int> errorStatus{0};
int parentContext;

void onExit(void *)
{
    ++exitCalls;
}

void onError(void *, int status)
{
    errorStatus = status;
    ++errorCalls;
}

// The gateway time-out: how long a connection may wait for the gateway's answer.
constexpr int kGatewayTimeoutS = 20;

WstTunnel *startTunnel(const char *host, int port, int gatewayPort,
                       const WstParentCallbacks *callbacks = nullptr, bool tls = false)
{
    TcpEndpoint *tcp = create_tcp_endpoint(nullptr, host, port, kTimeoutUs);
    WsEndpoint *ws = create_ws_endpoint("127.0.0.1", gatewayPort, kGatewayTimeoutS, 0, "/",
                                        tls ? "" : nullptr, nullptr, "gusid", "ursi");
    WstEndpoint *endpoint = create_wst_endpoint(tcp, ws, callbacks, 0);
    return endpoint ? wst_start(endpoint, nullptr) : nullptr;
}

class TunnelLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        wsPort = freePort();
        ASSERT_TRUE(startWebsockify(websockify, wsPort, echo.port(), dir.file("websockify.log")));
    }

    static void expectEcho(int fd, const std::string &data)
    {
        ASSERT_TRUE(sendAll(fd, data));
        EXPECT_TRUE(receive(fd, data.size()) == data);
    }

    TempDir dir;
    EchoServer echo;
    Process websockify;
    int wsPort = 0;
};

TEST_F(TunnelLibrary, StoppingATunnelEndsOnlyItsOwnConnections)
{
    const int fixedPort = freePort();
    WstTunnel *first = startTunnel("127.0.0.1", fixedPort, wsPort);
    WstTunnel *second = startTunnel("127.0.0.1", 0, wsPort);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->endpoint->tcp->port, fixedPort);
    const int searched = second->endpoint->tcp->port;
    EXPECT_GE(searched, 49152) << "port 0 searches from 49152 and stores the bound port";
    EXPECT_LE(searched, 65024);

    int a = connectTo(fixedPort);
    std::vector<int> b = {connectTo(searched), connectTo(searched), connectTo(searched)};
    ASSERT_GE(a, 0);
    // More than the 2048-byte cache, sent before the gateway has answered.
    const std::string big = pattern(200 * 1024, 3);
    expectEcho(a, big);
    for (int fd : b)
        expectEcho(fd, "through the second tunnel");

    ASSERT_EQ(wst_stop(&first), 1);
    EXPECT_EQ(first, nullptr);
    EXPECT_TRUE(closedByPeer(a));
    for (int fd : b)
        expectEcho(fd, "still open");

    errno = 0;
    EXPECT_EQ(wst_stop(&first), -1);
    EXPECT_EQ(errno, EINVAL);

    ASSERT_EQ(wst_stop(&second), 1);
    for (int fd : b) {
        EXPECT_TRUE(closedByPeer(fd));
        close(fd);
    }
    close(a);
    EXPECT_EQ(exitCalls, 0) << "a stop is no lost gateway";
}

TEST_F(TunnelLibrary, ConnectionClosedByItsClientEndsItsWebSocket)
{
    const int port = freePort();
    WstTunnel *tunnel = startTunnel("127.0.0.1", port, wsPort);
    ASSERT_NE(tunnel, nullptr);
    for (int i = 0; i < 3; ++i) {
        int fd = connectTo(port);
        expectEcho(fd, "round " + std::to_string(i));
        close(fd);
    }
    EXPECT_TRUE(waitFor([&] { return wst_pool_get_size(tunnel->pool) == 0; }));
    EXPECT_EQ(wst_stop(&tunnel), 1);
}

TEST_F(TunnelLibrary, ListenersThatCannotStart)
{
    EXPECT_EQ(startTunnel("localhost", freePort(), wsPort), nullptr) << "names are not resolved";

    const int busy = freePort();
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(busy));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    EXPECT_EQ(startTunnel("127.0.0.1", busy, wsPort), nullptr);
    close(holder);

    EXPECT_EQ(wst_start(nullptr, nullptr), nullptr);
    EXPECT_EQ(wst_stop(nullptr), -1);
}

TEST(TunnelBackPressure, AGatewayThatTakesNothingMoreHoldsTheTcpSideBack)
{
    BadGateway gateway(BadGateway::Stalled);
    const int port = freePort();
    WstTunnel *tunnel = startTunnel("127.0.0.1", port, gateway.port());
    ASSERT_NE(tunnel, nullptr);
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitFor([&] { return gateway.upgraded() == 1; }));
    // Without back-pressure all of it would be taken and queued in memory.
    const size_t limit = 512u * 1024 * 1024;
    const size_t pushed = pushUntilHeldBack(fd, limit);
    EXPECT_LT(pushed, 64u * 1024 * 1024);
    // A held-back connection still stops.
    EXPECT_EQ(wst_stop(&tunnel), 1);
    EXPECT_TRUE(closedByPeer(fd));
    close(fd);
}

// The other way round: a client that reads nothing must hold a gateway back
// that sends as fast as it can, and what did go in arrives unchanged.
TEST(TunnelBackPressure, AClientThatReadsNothingHoldsTheGatewayBack)
{
    BadGateway gateway(BadGateway::Flooding);
    const int port = freePort();
    WstTunnel *tunnel = startTunnel("127.0.0.1", port, gateway.port());
    ASSERT_NE(tunnel, nullptr);
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitFor([&] { return gateway.heldBack() > 0; }, 60s));
    // Without back-pressure all 512 MiB would be taken and kept in memory.
    EXPECT_LT(gateway.heldBack(), 64u * 1024 * 1024);

    // the whole frames that went in, then the rest of the last one, which
    // the gateway sends once there is room again
    const size_t whole = gateway.heldBack() / (4 + BadGateway::kFloodFrame) * BadGateway::kFloodFrame;
    std::string got = receive(fd, whole, 60s);
    ASSERT_TRUE(waitFor([&] { return gateway.floodTotal() > 0; }));
    got += receive(fd, gateway.floodTotal() - got.size());
    EXPECT_EQ(got.size(), gateway.floodTotal());
    EXPECT_TRUE(got == BadGateway::floodPayload(gateway.floodTotal()));
    EXPECT_EQ(wst_stop(&tunnel), 1);
    close(fd);
}

// The frames a client sent, unmasked: opcode and payload each. Every one
// must be masked, as a client's are.
std::vector<std::pair<int, std::string>> clientFrames(const std::string &bytes)
{
    std::vector<std::pair<int, std::string>> frames;
    size_t at = 0;
    while (at + 2 <= bytes.size()) {
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
        EXPECT_TRUE(byte(at + 1) & 0x80) << "unmasked client frame";
        size_t length = byte(at + 1) & 0x7F, header = 2;
        if (length == 126) {
            length = byte(at + 2) << 8 | byte(at + 3);
            header = 4;
        }
        if (length == 127 || at + header + 4 + length > bytes.size())
            break;
        const size_t key = at + header;
        std::string payload = bytes.substr(key + 4, length);
        for (size_t i = 0; i < length; ++i)
            payload[i] = static_cast<char>(payload[i] ^ bytes[key + (i & 3)]);
        frames.emplace_back(byte(at) & 0x0F, payload);
        at = key + 4 + length;
    }
    return frames;
}

// What a gateway sends besides data: a ping is answered with its payload, a
// close is answered and ends the connection, and a protocol fault closes it
// with its code.
TEST(TunnelGatewayFrames, PingsAreAnsweredAndClosesAndFaultsEndTheConnection)
{
    const auto frame = [](unsigned char first, const std::string &payload) {
        return std::string{static_cast<char>(first), static_cast<char>(payload.size())} + payload;
    };
    const std::string bye = std::string("\x03\xe8", 2) + "bye";
    struct Case {
        const char *name;
        std::string script;
        std::vector<std::pair<int, std::string>> replies;
    };
    const Case cases[] = {
        {"ping, data, close", frame(0x89, "hi") + frame(0x82, "data") + frame(0x88, bye),
         {{0xA, "hi"}, {0x8, bye}}},
        {"masked frame", std::string("\x82\x84\x01\x02\x03\x04", 6) + "abcd",
         {{0x8, std::string("\x03\xea", 2)}}},
        {"text that is not UTF-8", frame(0x82, "data") + frame(0x81, "\xc3\x28"),
         {{0x8, std::string("\x03\xef", 2)}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BadGateway gateway(BadGateway::Scripted, c.script);
        const int port = freePort();
        WstTunnel *tunnel = startTunnel("127.0.0.1", port, gateway.port());
        ASSERT_NE(tunnel, nullptr);
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(waitFor([&] { return gateway.hungUp(); }, 20s));
        EXPECT_EQ(clientFrames(gateway.replies()), c.replies);
        if (c.script.find("data") != std::string::npos) {
            EXPECT_EQ(receive(fd, 4), "data");
        }
        EXPECT_EQ(wst_stop(&tunnel), 1);
        close(fd);
    }
}

class TunnelTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(makeSelfSignedCert(dir.path));
        wssPort = freePort();
        ASSERT_TRUE(startWebsockify(websockify, wssPort, echo.port(), dir.file("websockify.log"),
                                    dir.file("self-signed.pem")));
    }

    TempDir dir;
    EchoServer echo;
    Process websockify;
    int wssPort = 0;
};

TEST_F(TunnelTls, AGatewayThatNeverAnswersHoldsUpNoOtherTunnelAndEndsInTime)
{
    BadGateway silent(BadGateway::Silent);
    const int stalledPort = freePort(), goodPort = freePort();
    WstTunnel *stalled = startTunnel("127.0.0.1", stalledPort, silent.port(), nullptr, true);
    WstTunnel *good = startTunnel("127.0.0.1", goodPort, wssPort, nullptr, true);
    ASSERT_NE(stalled, nullptr);
    ASSERT_NE(good, nullptr);

    const auto started = Clock::now();
    int waiting = connectTo(stalledPort);
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(sendAll(waiting, "x"));
    ASSERT_TRUE(waitFor([&] { return silent.accepted() == 1; }));

    // The other tunnel's handshake does not queue behind the silent one.
    int fd = connectTo(goodPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "while the other waits"));
    EXPECT_EQ(receive(fd, 21, 10s), "while the other waits");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(kGatewayTimeoutS));
    close(fd);

    // The silent gateway's connection ends once its time is up.
    EXPECT_TRUE(closedByPeer(waiting, std::chrono::seconds(kGatewayTimeoutS + 15)));
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(kGatewayTimeoutS));
    close(waiting);

    // TLS contexts made after the first one has gone still work.
    fd = connectTo(goodPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "later"));
    EXPECT_EQ(receive(fd, 5), "later");
    close(fd);

    EXPECT_EQ(wst_stop(&stalled), 1);
    EXPECT_EQ(wst_stop(&good), 1);
}

TEST_F(TunnelTls, HandshakesSideBySideAllPass)
{
    const int port = freePort();
    WstTunnel *tunnel = startTunnel("127.0.0.1", port, wssPort, nullptr, true);
    ASSERT_NE(tunnel, nullptr);
    // Each connection makes its TLS context while others are in their
    // handshakes; a self-signed certificate takes the verification callback.
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
        fds.push_back(connectTo(port));
        ASSERT_GE(fds.back(), 0);
        ASSERT_TRUE(sendAll(fds.back(), "tls " + std::to_string(i)));
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(receive(fds[i], 5), "tls " + std::to_string(i));
        close(fds[i]);
    }
    EXPECT_EQ(wst_stop(&tunnel), 1);
}

TEST(TunnelStop, EndsAConnectionWhoseGatewayHasNotAnsweredAtOnce)
{
    BadGateway silent(BadGateway::Silent);
    const int port = freePort();
    WstTunnel *tunnel = startTunnel("127.0.0.1", port, silent.port());
    ASSERT_NE(tunnel, nullptr);
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitFor([&] { return silent.accepted() == 1; }));
    const auto stopping = Clock::now();
    EXPECT_EQ(wst_stop(&tunnel), 1);
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(kGatewayTimeoutS));
    EXPECT_TRUE(closedByPeer(fd, 5s));
    close(fd);
}

// What the gateway echoes, collected on the client's service thread.
struct Sink {
    std::mutex mutex;
    std::string data;
    std::string text()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return data;
    }
};

ssize_t collect(void *context, ThrLws *, const void *data, size_t length, bool, bool, bool)
{
    auto *sink = static_cast<Sink *>(context);
    std::lock_guard<std::mutex> lock(sink->mutex);
    sink->data.append(static_cast<const char *>(data), length);
    return static_cast<ssize_t>(length);
}

TEST_F(TunnelLibrary, PreConnectCacheHoldsBackWhatDoesNotFit)
{
    Sink sink;
    WsHandlers *handlers =
        create_ws_handlers(create_ws_endpoint("127.0.0.1", wsPort, 20, 0, "/", nullptr, nullptr,
                                              nullptr, nullptr),
                           0, clog_lws_wrapper);
    ASSERT_NE(handlers, nullptr);
    handlers->receive = collect;
    handlers->context = &sink;
    ThrLws *client = cli_lws_create(handlers);
    ASSERT_NE(client, nullptr);

    const std::string first = pattern(1500, 1), second = pattern(1500, 2);
    bool cached = false;
    LwsSendError error{};
    EXPECT_EQ(cli_lws_forward(client, first.data(), first.size(), &cached, &error), 1500);
    EXPECT_TRUE(cached);
    EXPECT_EQ(cli_lws_forward(client, second.data(), second.size(), &cached, &error), 548);
    EXPECT_EQ(cli_lws_forward(client, second.data() + 548, 952, &cached, &error), 0)
        << "a full cache takes nothing more: the caller holds the rest";

    const LwsMsg message{reinterpret_cast<unsigned char *>(const_cast<char *>(first.data())), 10,
                         1, 1, 1};
    EXPECT_EQ(cli_lws_send(client, &message, &error), -1);
    EXPECT_EQ(error.code, 2);

    ASSERT_EQ(cli_lws_start(client), 1);
    EXPECT_EQ(cli_lws_forward(client, second.data() + 548, 952, &cached, &error), 952);
    EXPECT_FALSE(cached);
    EXPECT_TRUE(waitFor([&] { return sink.text().size() >= 3000; }));
    EXPECT_TRUE(sink.text() == first + second) << "cached bytes go first, none lost";

    EXPECT_EQ(cli_lws_stop(client), 1);
    EXPECT_EQ(cli_lws_stop(client), -1) << "already stopped";
    EXPECT_EQ(cli_lws_destroy(client), 1);
    destroy_ws_handlers(handlers);
}

// The client writes its frames itself: every length form of the header, payload
// tails that are not a multiple of the mask's word, and a message in fragments
// must reach the gateway's far side unchanged.
TEST_F(TunnelLibrary, FramesOfEveryLengthFormArriveUnchanged)
{
    Sink sink;
    WsHandlers *handlers =
        create_ws_handlers(create_ws_endpoint("127.0.0.1", wsPort, 20, 0, "/", nullptr, nullptr,
                                              nullptr, nullptr),
                           0, clog_lws_wrapper);
    ASSERT_NE(handlers, nullptr);
    handlers->receive = collect;
    handlers->context = &sink;
    ThrLws *client = cli_lws_create(handlers);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(cli_lws_start(client), 1);

    struct Part {
        size_t size;
        uint8_t first, final;
    };
    const Part parts[] = {{1, 1, 1},     {7, 1, 1},     {125, 1, 1},   {126, 1, 1},
                          {65535, 1, 1}, {65536, 1, 1}, {1000, 1, 0},  {3, 0, 0},
                          {130, 0, 1},   {9, 1, 1}};
    std::string expected;
    unsigned seed = 1;
    LwsSendError error{};
    for (const Part &part : parts) {
        std::string data = pattern(part.size, seed++);
        const LwsMsg message{reinterpret_cast<unsigned char *>(data.data()), data.size(), 1,
                             part.first, part.final};
        ASSERT_EQ(cli_lws_send(client, &message, &error), 1) << part.size;
        expected += data;
    }
    EXPECT_TRUE(waitFor([&] { return sink.text().size() >= expected.size(); }));
    EXPECT_TRUE(sink.text() == expected);

    EXPECT_EQ(cli_lws_stop(client), 1);
    EXPECT_EQ(cli_lws_destroy(client), 1);
    destroy_ws_handlers(handlers);
}

// Bulk both ways at once: the tunnel reads big pieces and sends each as a run
// of frames; every byte must come back through websockify and the echo server
// in order.
TEST_F(TunnelLibrary, BulkBothWaysArrivesUnchanged)
{
    const int port = freePort();
    WstTunnel *tunnel = startTunnel("127.0.0.1", port, wsPort);
    ASSERT_NE(tunnel, nullptr);
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    // not a multiple of a frame's payload nor of the mask's word
    const std::string data = pattern(8 * 1024 * 1024 + 4099, 5);
    std::atomic<bool> sent{false};
    std::thread writer([&] { sent = sendAll(fd, data); });
    const std::string got = receive(fd, data.size(), 60s);
    if (got.size() < data.size())
        shutdown(fd, SHUT_RDWR); // a writer stuck in a send returns
    writer.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(wst_stop(&tunnel), 1);
    close(fd);
}

TEST(TunnelRefusal, ParentErrorCallbackFiresOnceWithTheStatus)
{
    TempDir dir;
    Process gateway;
    const int gwPort = startGateway(gateway, dir.file("events"), "refuse");
    ASSERT_GT(gwPort, 0);
    const WstParentCallbacks callbacks{&parentContext, onExit, onError};
    const int port = freePort();
    WstTunnel *tunnel = startTunnel("127.0.0.1", port, gwPort, &callbacks);
    ASSERT_NE(tunnel, nullptr);

    // A refused client ends its connection instead of holding bytes it can never send.
    for (int i = 0; i < 2; ++i) {
        int fd = connectTo(port);
        ASSERT_TRUE(sendAll(fd, "x"));
        EXPECT_TRUE(closedByPeer(fd));
        close(fd);
    }
    EXPECT_EQ(errorCalls, 1);
    EXPECT_EQ(errorStatus, 403);
    EXPECT_EQ(exitCalls, 0);
    EXPECT_EQ(wst_stop(&tunnel), 1);
}

} // namespace
