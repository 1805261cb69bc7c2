#pragma once

/* WebSocket frames as a client sends them: masked, built by hand. Writing
 * them straight to the socket spares the WebSocket libraries their byte-wise
 * (or word-wise) masking and the copies around it. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WS_OPCODE_CONTINUATION 0x0
#define WS_OPCODE_TEXT 0x1
#define WS_OPCODE_BINARY 0x2
#define WS_OPCODE_CLOSE 0x8
#define WS_OPCODE_PING 0x9
#define WS_OPCODE_PONG 0xA
#define WS_FIN 0x80
#define WS_MASKED 0x80 /* in the second header byte */
/* The longest client frame header: 2 bytes, an 8-byte length, a 4-byte key. */
#define WS_FRAME_HEADER_MAX 14

/* The header size of a client frame with `payload` bytes. */
size_t ws_frame_header_length(size_t payload);

/* Writes one frame at `out`: the header (first byte `first_byte`, then the
 * length and `key`) and the `length` bytes of `data` masked with the key.
 * `data` may be where the payload goes (out + ws_frame_header_length), which
 * masks it in place; otherwise the two must not overlap. Returns the frame's
 * size. */
size_t ws_put_frame(unsigned char *out, const unsigned char *data, size_t length,
                    unsigned char first_byte, const unsigned char key[4]);

#ifdef __cplusplus
}
#endif
