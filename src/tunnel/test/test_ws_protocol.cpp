// The client side of the WebSocket protocol without a socket: the frame
// reader, fed the same streams split every way, and the upgrade's request and
// answer check.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tunnel/ws_reader.h"
#include "tunnel/ws_upgrade.h"

namespace {

// A server frame: unmasked unless `key` is given.
std::string frame(unsigned char firstByte, const std::string &payload, const char *key = nullptr)
{
    std::string out(1, static_cast<char>(firstByte));
    const unsigned char mask = key ? 0x80 : 0;
    const size_t n = payload.size();
    // The shortest length form that fits is used: up to 125 sits in the second byte itself, 126
    // there announces two length bytes and 127 eight. 300 is 0x012C, so an unmasked frame starts
    // with its first byte and then 7E 01 2C.
    if (n < 126) {
        out += static_cast<char>(mask | n);
    } else if (n < 65536) {
        out += static_cast<char>(mask | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(mask | 127);
        // Highest byte first, and `i` must be signed for the countdown to end. The widening keeps
        // the shift by 56 defined where size_t has 32 bits.
        for (int i = 7; i >= 0; --i)
            out += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
    }
    if (!key)
        return out + payload;
    // The explicit count takes exactly four key bytes, so a key may contain zeros. They go out in
    // clear ahead of the payload, which is XORed with them in turn: 'd' (0x64) under a first key
    // byte of 0x01 becomes 0x65.
    out.append(key, 4);
    for (size_t i = 0; i < n; ++i)
        out += static_cast<char>(payload[i] ^ key[i & 3]);
    return out;
}

std::string closePayload(unsigned code, const std::string &reason = {})
{
    // The braces build a string of these two characters; parentheses would select the
    // count-and-character constructor. Code 1000 is 0x03E8 and gives the bytes 03 E8.
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// What a stream reads as, whatever its split: whole messages ("bin:", "text:")
// and control frames, one line each; the flags of the runs must be those of
// one message's runs. Reading stops at the first close or failure.
struct Reading {
    std::vector<std::string> events;
    size_t largestRun = 0;
};

// `cuts` are ascending offsets within the stream, since each piece is the difference of two
// neighbours and an unsigned size would wrap. Every piece is drained before the next is offered,
// as a socket's reads would be.
Reading readStream(const std::string &stream, const std::vector<size_t> &cuts)
{
    Reading reading;
    WsReader reader;
    ws_reader_init(&reader);
    std::string message;
    bool inMessage = false;
    bool ended = false;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    // The end of the stream closes the last piece, so an empty `cuts` hands everything over at
    // once.
    ends.push_back(stream.size());
    for (size_t end : ends) {
        const auto *data = reinterpret_cast<const unsigned char *>(stream.data()) + from;
        size_t size = end - from;
        from = end;
        WsReadItem item;
        // An event of value zero converts to false and means that this piece yields nothing more.
        // `ended` is tested first, so the reader is not called again after a close or failure,
        // even though the remaining pieces are still walked.
        for (WsReadEvent event; !ended && (event = ws_reader_next(&reader, &data, &size, &item));) {
            switch (event) {
            case WS_READ_DATA:
                EXPECT_EQ(item.first, !inMessage);
                reading.largestRun = std::max(reading.largestRun, item.length);
                message.append(reinterpret_cast<const char *>(item.data), item.length);
                // Only data runs change this flag. A ping between fragments therefore leaves the
                // message open, and is listed before the message it interrupts.
                inMessage = !item.final;
                // The final flag completes a message, not its length, so an empty one still yields
                // "bin:". Its kind is taken from the last run, so the reader must carry the kind
                // over to continuation frames, whose own opcode is 0.
                if (item.final) {
                    reading.events.push_back((item.binary ? "bin:" : "text:") + message);
                    message.clear();
                }
                break;
            case WS_READ_PING:
            case WS_READ_PONG:
            case WS_READ_CLOSE:
                reading.events.push_back(
                    std::string(event == WS_READ_PING ? "ping:" : event == WS_READ_PONG ? "pong:" : "close:")
                    + std::string(reinterpret_cast<const char *>(item.data), item.length));
                ended = event == WS_READ_CLOSE;
                break;
            default:
                reading.events.push_back("failed:" + std::to_string(item.close_code));
                // a failed reader stays failed
                EXPECT_EQ(ws_reader_next(&reader, &data, &size, &item), WS_READ_FAILED);
                ended = true;
                break;
            }
        }
        // Unless reading ended, the reader must have used up the piece, even one that stops inside
        // a header or a character. The next piece starts after it, so bytes left here would be
        // lost.
        EXPECT_TRUE(ended || size == 0);
    }
    return reading;
}

TEST(WsReader, EveryFrameFormReadsTheSameAtAnySplit)
{
    const std::string big300(300, 'm');
    // In each first byte 0x80 marks the last fragment and the low four bits are the opcode: 0
    // continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong. So 0x02 "ab", 0x00 "cd" and 0x80
    // "ef" make one binary message, "abcdef".
    std::string stream = frame(0x81, "hello") // text, whole
                         + frame(0x02, "ab") + frame(0x89, "p1") // a ping between fragments
                         + frame(0x00, "cd") + frame(0x8A, "") + frame(0x80, "ef")
                         + frame(0x82, big300)                       // 16-bit length
                         + frame(0x82, "")                           // empty message
                         + frame(0x01, "caf\xC3") + frame(0x80, "\xA9 \xF0\x9F\x98\x80") // UTF-8 across frames
                         + frame(0x02, "") + frame(0x80, "z")        // empty first fragment
                         + frame(0x88, closePayload(1000, "bye"));
    const std::vector<std::string> expected{
        "text:hello", "ping:p1", "pong:", "bin:abcdef", "bin:" + big300, "bin:",
        "text:caf\xC3\xA9 \xF0\x9F\x98\x80", "bin:z", "close:" + closePayload(1000, "bye")};

    EXPECT_EQ(readStream(stream, {}).events, expected);
    // Cuts run from 1 to size - 1, which leaves neither piece empty.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        ASSERT_EQ(readStream(stream, {cut}).events, expected);
    }
    // With one byte per piece, a header is interrupted more than once: the four header bytes of
    // the 300-byte frame arrive in four calls, which no single cut can produce.
    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut < stream.size(); ++cut)
        everyByte.push_back(cut);
    EXPECT_EQ(readStream(stream, everyByte).events, expected);
}

TEST(WsReader, ABigMessageComesInRunsNoLargerThanTheInput)
{
    std::string payload(1 << 20, '\0');
    // The product is cut down to a byte. As 7 is odd, every byte value occurs in each 256 bytes.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7);
    const std::string stream = frame(0x02, payload) + frame(0x80, "end");
    std::vector<size_t> cuts;
    // This frame's header takes 10 bytes, so the cut at 3 leaves only one of the eight length
    // bytes in the first piece. Later pieces hold 32768 bytes, except for a shorter last one with
    // the payload's tail and the whole "end" frame.
    for (size_t at = 3; at < stream.size(); at += 32768) // the first cut inside the length
        cuts.push_back(at);
    const Reading reading = readStream(stream, cuts);
    EXPECT_EQ(reading.events, std::vector<std::string>{"bin:" + payload + "end"});
    // The bound is the largest piece, so a reader that gathered the message before handing it out
    // would fail here.
    EXPECT_LE(reading.largestRun, 32768u);
}

TEST(WsReader, ProtocolFaultsFailWithTheirCode)
{
    // `last` is the final event only; events before it are not compared.
    struct Case {
        const char *name;
        std::string stream;
        std::string last;
    };
    const std::string tooLong(126, 'x');
    // 0xC2 is a final binary frame with the extra bit 0x40. In the text cases C0 80 spells U+0000
    // in two bytes, ED A0 80 is U+D800 and F4 90 80 80 is U+110000. A close event carries the code
    // to answer with: 1005 comes out as 1002 with its reason kept, while 4000 passes unchanged.
    const Case cases[] = {
        {"masked frame", frame(0x82, "data", "\x01\x02\x03\x04"), "failed:1002"},
        {"reserved bit", frame(0xC2, "data"), "failed:1002"},
        {"reserved data opcode", frame(0x83, ""), "failed:1002"},
        {"reserved control opcode", frame(0x8B, ""), "failed:1002"},
        {"control frame over 125 bytes", frame(0x89, tooLong), "failed:1002"},
        {"fragmented control frame", frame(0x09, "p"), "failed:1002"},
        {"continuation without a message", frame(0x80, "x"), "failed:1002"},
        {"new message inside a fragmented one", frame(0x02, "a") + frame(0x82, "b"), "failed:1002"},
        {"64-bit length with its top bit set",
         std::string("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x01", 10), "failed:1002"},
        {"invalid UTF-8", frame(0x81, "ok\xC3\x28"), "failed:1007"},
        {"overlong form", frame(0x81, "\xC0\x80"), "failed:1007"},
        {"surrogate", frame(0x81, "\xED\xA0\x80"), "failed:1007"},
        {"beyond U+10FFFF", frame(0x81, "\xF4\x90\x80\x80"), "failed:1007"},
        {"text ending inside a character", frame(0x01, "a") + frame(0x80, "\xE2\x82"), "failed:1007"},
        {"close with a one-byte payload", frame(0x88, "\x03"), "failed:1002"},
        {"close reason not UTF-8", frame(0x88, closePayload(1000, "\xFF")), "failed:1007"},
        // the answer to a close names a code a peer may send
        {"close with a reserved code", frame(0x88, closePayload(1005, "r")),
         "close:" + closePayload(1002, "r")},
        {"close without a code", frame(0x88, ""), "close:"},
        {"close with an application code", frame(0x88, closePayload(4000)),
         "close:" + closePayload(4000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cut 0 stands for the unsplit stream, so each fault is met whole and at every split.
        for (size_t cut = 0; cut < c.stream.size(); ++cut) {
            SCOPED_TRACE(cut);
            const Reading reading = readStream(c.stream, cut ? std::vector<size_t>{cut}
                                                             : std::vector<size_t>{});
            // back() on an empty vector is undefined, so this has to stop the test first.
            ASSERT_FALSE(reading.events.empty());
            ASSERT_EQ(reading.events.back(), c.last);
        }
    }
}

// The example of RFC 6455, section 1.3.
constexpr const char *kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// Base64 of the SHA-1 over kKey followed by the protocol's fixed GUID; the two constants only work
// as a pair.
constexpr const char *kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(WsUpgrade, RequestCarriesTheHeadersAndRefusesLineBreaks)
{
    char out[1024];
    const WsHeader headers[] = {{"User-Agent", "agent/1"}, {"X-QLMR-GUSID", "g"}};
    const int n = ws_upgrade_request(out, sizeof out, "/p?x=1", "gw:8080", "binary", kKey,
                                     headers, 2);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)),
              "GET /p?x=1 HTTP/1.1\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
              "Host: gw:8080\r\nOrigin: http://gw:8080\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Protocol: binary\r\nSec-WebSocket-Version: 13\r\n"
              "User-Agent: agent/1\r\nX-QLMR-GUSID: g\r\n\r\n");
    // A capacity of exactly `n` is refused, so the buffer needs more room than the returned
    // length.
    EXPECT_EQ(ws_upgrade_request(out, static_cast<size_t>(n), "/p?x=1", "gw:8080", "binary",
                                 kKey, headers, 2),
              -1);
    // Written out as it stands, this value would end its line and add a header of its own. The
    // next call shows that a lone line feed in the path is refused too.
    const WsHeader injected[] = {{"X-QLMR-URSI", "u\r\nX-Other: 1"}};
    EXPECT_EQ(ws_upgrade_request(out, sizeof out, "/", "gw", "binary", kKey, injected, 1), -1);
    EXPECT_EQ(ws_upgrade_request(out, sizeof out, "/\n", "gw", "binary", kKey, nullptr, 0), -1);

    char key[WS_UPGRADE_KEY_LENGTH + 1];
    char other[WS_UPGRADE_KEY_LENGTH + 1];
    ws_upgrade_key(key);
    ws_upgrade_key(other);
    // 16 bytes in base64 are five groups of three and one byte over, giving 24 characters with
    // "==" at indexes 22 and 23.
    EXPECT_EQ(strlen(key), 24u);
    EXPECT_EQ(key[22], '=');
    EXPECT_STRNE(key, other);
}

TEST(WsUpgrade, AnswersAcceptedOnlyWhenTheyCompleteTheUpgrade)
{
    // This ends its own line but not the head; the cases add the blank line that does.
    const std::string accept = std::string("Sec-WebSocket-Accept: ") + kAccept + "\r\n";
    const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\n";
    struct Case {
        const char *name;
        std::string answer;
        int rc;
        int status;
    };
    // A refusal still reports the status it read, so a 101 with a bad header gives 101. Status 0
    // goes with a head that is incomplete, too long or not HTTP. The wrong accept is the right one
    // behind an "x", so finding the value inside the line is not enough.
    const Case cases[] = {
        {"complete", ok + accept + "Sec-WebSocket-Protocol: binary\r\n\r\n", WS_UPGRADE_DONE, 101},
        {"no protocol named, header case and spacing free",
         "HTTP/1.1 101 OK\r\nupgrade:WebSocket \r\nconnection: keep-alive, Upgrade\r\n"
         "sec-websocket-accept:  " + std::string(kAccept) + "\r\n\r\n",
         WS_UPGRADE_DONE, 101},
        {"head not complete", ok + accept, WS_UPGRADE_MORE, 0},
        {"refusal", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", WS_UPGRADE_REFUSED, 403},
        {"wrong accept", ok + "Sec-WebSocket-Accept: x" + kAccept + "\r\n\r\n",
         WS_UPGRADE_REFUSED, 101},
        {"no accept", ok + "\r\n", WS_UPGRADE_REFUSED, 101},
        {"no upgrade", "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\n" + accept + "\r\n",
         WS_UPGRADE_REFUSED, 101},
        {"other protocol", ok + accept + "Sec-WebSocket-Protocol: chat\r\n\r\n",
         WS_UPGRADE_REFUSED, 101},
        {"extension not offered", ok + accept + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
         WS_UPGRADE_REFUSED, 101},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", WS_UPGRADE_REFUSED, 0},
        {"endless head", "HTTP/1.1 101 OK\r\nX: " + std::string(WS_UPGRADE_RESPONSE_MAX, 'a'),
         WS_UPGRADE_REFUSED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // frames may follow the head in the same read
        const std::string answer = c.answer + "\x82\x01z";
        // An incomplete head is passed without the frame bytes, as they could only follow a
        // finished one. The endless head is cut to exactly the maximum; the size test tells it
        // from the short non-HTTP answer, which also expects status 0.
        const size_t length = c.rc == WS_UPGRADE_MORE ? c.answer.size()
                              : c.rc == WS_UPGRADE_REFUSED && c.status == 0 && c.answer.size() > 100
                                  ? WS_UPGRADE_RESPONSE_MAX
                                  : answer.size();
        // Neither start value is an expected result, so `status` must be written in every case,
        // and `head` whenever the upgrade is done.
        size_t head = 99;
        int status = -1;
        EXPECT_EQ(ws_upgrade_response(answer.data(), length, kKey, "binary", &head, &status), c.rc);
        EXPECT_EQ(status, c.status);
        if (c.rc == WS_UPGRADE_DONE) {
            // The head's length includes its blank line, so the three frame bytes begin at
            // answer[head].
            EXPECT_EQ(head, c.answer.size());
        }
    }
}

} // namespace
