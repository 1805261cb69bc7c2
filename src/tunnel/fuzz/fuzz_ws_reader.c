/* The frame reader takes whatever a gateway sends. Fed whole or in pieces of
 * any size, a stream reads as the same events with the same payload bytes
 * (up to a failure, text is checked run by run: the pieces may hand out more
 * of the failing frame first); every run lies inside the bytes given; a
 * failure names 1002 or 1007 and stays.
 *
 * The first byte chooses the size of the pieces; the rest is the stream. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "common/fuzz/fuzzsupport.h"
#include "tunnel/ws_reader.h"

#define MAX_STREAM 65536

typedef struct Outcome {
    unsigned char kinds[MAX_STREAM + 2]; /* the events other than data, in order */
    size_t kind_count;
    unsigned char bytes[MAX_STREAM]; /* data and control payloads, in order */
    size_t byte_count;
    uint16_t failure;
} Outcome;

static Outcome whole, pieces;

static void read_stream(const uint8_t *stream, size_t size, size_t piece, Outcome *out)
{
    memset(out, 0, sizeof *out);
    WsReader reader;
    ws_reader_init(&reader);
    for (size_t from = 0; from < size && !out->failure;) {
        const size_t count = size - from < piece ? size - from : piece;
        const unsigned char *data = stream + from;
        size_t left = count;
        WsReadItem item;
        WsReadEvent event;
        while ((event = ws_reader_next(&reader, &data, &left, &item)) != WS_READ_MORE) {
            if (event == WS_READ_FAILED) {
                fuzzCheck(item.close_code == 1002 || item.close_code == 1007);
                fuzzCheck(ws_reader_next(&reader, &data, &left, &item) == WS_READ_FAILED);
                out->failure = item.close_code;
                break;
            }
            if (event == WS_READ_DATA)
                fuzzCheck(item.length == 0
                          || (item.data >= stream + from && item.data + item.length <= stream + from + count));
            else
                fuzzCheck(item.length <= WS_CONTROL_PAYLOAD_MAX);
            fuzzCheck(out->byte_count + item.length <= MAX_STREAM);
            if (item.length)
                memcpy(out->bytes + out->byte_count, item.data, item.length);
            out->byte_count += item.length;
            /* runs differ with the pieces; their flags make the message the same */
            if (event != WS_READ_DATA)
                out->kinds[out->kind_count++] = (unsigned char)event;
            else if (item.final)
                out->kinds[out->kind_count++] = (unsigned char)(item.binary ? 0x80 : 0x81);
        }
        fuzzCheck(out->failure || left == 0);
        from += count;
    }
}

int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    fuzzLogToNull();
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size - 1 > MAX_STREAM)
        return 0;
    const size_t piece = (size_t)data[0] % 64 + 1;
    read_stream(data + 1, size - 1, size - 1, &whole);
    read_stream(data + 1, size - 1, piece, &pieces);
    fuzzCheck(whole.failure == pieces.failure);
    fuzzCheck(whole.kind_count == pieces.kind_count);
    fuzzCheck(memcmp(whole.kinds, pieces.kinds, whole.kind_count) == 0);
    fuzzCheck(whole.failure ? whole.byte_count <= pieces.byte_count
                            : whole.byte_count == pieces.byte_count);
    fuzzCheck(memcmp(whole.bytes, pieces.bytes, whole.byte_count) == 0);
    return 0;
}
