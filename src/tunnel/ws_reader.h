#pragma once

/* WebSocket frames as a client receives them, read without copying: whole
 * runs of payload point into the bytes given. Pure (bytes in, events out), so
 * any split of the input gives the same events. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WS_CLOSE_NORMAL 1000
#define WS_CLOSE_PROTOCOL_ERROR 1002
#define WS_CLOSE_INVALID_PAYLOAD 1007
#define WS_CONTROL_PAYLOAD_MAX 125

typedef enum WsReadEvent {
    WS_READ_MORE = 0, /* the input is used up */
    WS_READ_DATA,     /* a run of a text or binary message */
    WS_READ_PING,     /* a ping: answer with a pong of the same payload */
    WS_READ_PONG,
    WS_READ_CLOSE,    /* a close: answer with a close of this payload, then end */
    WS_READ_FAILED,   /* the peer broke the protocol: close with `close_code`, then end */
} WsReadEvent;

typedef struct WsReadItem {
    const unsigned char *data; /* valid until the next call */
    size_t length;
    bool binary;
    bool first; /* the message's first run */
    bool final; /* the message's last run */
    uint16_t close_code; /* WS_READ_FAILED */
} WsReadItem;

typedef struct WsReader {
    int stage;
    unsigned char header[14];
    size_t header_used;
    size_t header_length;
    unsigned char opcode;
    bool fin;
    uint64_t remaining;     /* payload bytes of the current frame still to come */
    bool in_message;        /* a text or binary message awaits its final frame */
    bool message_binary;
    bool message_started;   /* a run of the message has been handed out */
    /* the text's UTF-8 state: continuation bytes it still owes, then the
     * range (low, high) of the next one */
    unsigned char utf8[3];
    unsigned char control[WS_CONTROL_PAYLOAD_MAX];
    size_t control_used;
    uint16_t failure; /* the close code once failed, else 0 */
} WsReader;

void ws_reader_init(WsReader *reader);

/* Reads from *data (advancing it and *size) up to the next event and fills
 * `item` for it. A data run is at most what the input holds of its frame.
 * Once failed, every call fails again. */
WsReadEvent ws_reader_next(WsReader *reader, const unsigned char **data, size_t *size,
                           WsReadItem *item);

#ifdef __cplusplus
}
#endif
