// The guest writes the printer port's frames and the JSON messages inside them.
// Both readers must take any bytes; a frame they accept is exactly what the frame
// writer makes of its type and payload, and a message survives its writer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "common/fuzz/fuzzqtjson.h"
#include "common/fuzz/fuzzsupport.h"
#include "media/printprotocolframe.h"
#include "media/printprotocolframecreator.h"
#include "media/printprotocoljsonmsg.h"

namespace {

// The reader takes ownership of the buffer it accepts.
std::optional<PrintProtocolFrame> readFrame(const uint8_t *data, size_t size)
{
    void *copy = malloc(size ? size : 1);
    memcpy(copy, data, size);
    try {
        return PrintProtocolFrame(copy, size);
    } catch (const PrintProtocolFrame::PrintProtocolFrameException &e) {
        free(copy);
        // Only an empty buffer has no text.
        fuzzCheck(e.code() == PrintProtocolFrame::NullBuffer || PrintProtocolFrame::errorString(e.code()) != nullptr);
        fuzzCheck(e.what() != nullptr);
        return std::nullopt;
    }
}

QByteArray writeFrame(PrintProtocolFrame::FrameType type, const QByteArray &payload)
{
    PrintProtocolFrameCreator creator(type);
    creator.setCRC(PrintProtocolFrame::NoCRC);
    creator.setPayload(const_cast<char *>(payload.constData()), (unsigned long)payload.size());
    void *raw = nullptr;
    unsigned long size = 0;
    creator.getRawFrame(&raw, size);
    return QByteArray(static_cast<const char *>(raw), int(size));
}

std::optional<PrintProtocolJsonMsg> readMessage(const QByteArray &payload)
{
    try {
        return PrintProtocolJsonMsg::fromRawData(payload.constData(), (unsigned long)payload.size());
    } catch (const PrintProtocolJsonMsg::PrintProtocolJsonMsgException &e) {
        fuzzCheck(e.code() != PrintProtocolJsonMsg::Ok && e.what() != nullptr);
        return std::nullopt;
    }
}

void checkFrame(const uint8_t *data, size_t size)
{
    const std::optional<PrintProtocolFrame> frame = readFrame(data, size);
    if (!frame)
        return;
    fuzzCheck(frame->getStatus() == PrintProtocolFrame::NoError);
    const QByteArray payload(reinterpret_cast<const char *>(frame->getPayload()), int(frame->getLen()));
    fuzzCheck(writeFrame(frame->getType(), payload) == QByteArray(reinterpret_cast<const char *>(data), int(size)));
    readMessage(payload);
}

// The bytes as a payload: written into a frame of each type, read back the same.
// The reader takes no frame shorter than 15 bytes: payloads of 0 or 1 byte.
void checkPayload(const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    const QByteArray payload(reinterpret_cast<const char *>(data), int(size));
    const PrintProtocolFrame::FrameType type = PrintProtocolFrame::FrameType(size % 5);
    const QByteArray raw = writeFrame(type, payload);
    const std::optional<PrintProtocolFrame> frame =
        readFrame(reinterpret_cast<const uint8_t *>(raw.constData()), size_t(raw.size()));
    fuzzCheck(frame && frame->getType() == type && frame->getLen() == size);
    fuzzCheck(memcmp(frame->getPayload(), data, size) == 0);
}

// The bytes as JSON text: an object goes through the message writer and back.
void checkMessage(const uint8_t *data, size_t size)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size)));
    if (!document.isObject())
        return;
    const QJsonObject object = document.object();
    const std::optional<PrintProtocolJsonMsg> message = readMessage(PrintProtocolJsonMsg::toRawData(object));
    if (!message)
        return;
    // Each value compared as written: Qt keeps a large whole number as an integer
    // or a double depending on its text, and those do not compare equal. A key Qt
    // cannot find again in its own object, or a value Qt does not read back as it
    // wrote it, is one it garbled reading repeated keys (at any depth).
    auto written = [](const QJsonValue &value) { return QJsonDocument(QJsonArray{value}).toJson(); };
    auto readBack = [&](const QJsonValue &value) {
        return written(QJsonDocument::fromJson(written(value)).array().at(0));
    };
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!object.contains(it.key()))
            continue;
        const QJsonValue value = object.value(it.key());
        if (readBack(value) == written(value))
            fuzzCheck(written(message->value(it.key())) == written(value));
    }
    fuzzCheck(message->getMethod() == PrintProtocolJsonMsg::UnknownMethod ||
          object.value(QLatin1String("method")).toString() ==
              QLatin1String(PrintProtocolJsonMsg::lookup(PrintProtocolJsonMsg::methodNames, message->getMethod())));
    PrintProtocolJsonMsg::toInt32(object.value(QLatin1String("data")).toObject().value(QLatin1String("size")));
}

} // namespace

QLMR_FUZZ_QT_JSON_LEAK_KNOWN()

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzLogToNull();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checkFrame(data, size);
    checkPayload(data, size);
    readMessage(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    checkMessage(data, size);
    return 0;
}
