#pragma once

/* The HTTP/1.1 upgrade that opens a client WebSocket: the request and the
 * check of the gateway's answer. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WS_UPGRADE_KEY_LENGTH 24
/* The longest answer head taken; a longer one is a refusal. */
#define WS_UPGRADE_RESPONSE_MAX 4096

typedef struct WsHeader {
    const char *name;
    const char *value;
} WsHeader;

enum {
    WS_UPGRADE_REFUSED = -1,
    WS_UPGRADE_MORE = 0,
    WS_UPGRADE_DONE = 1,
};

/* A fresh Sec-WebSocket-Key: 16 random bytes in base64. */
void ws_upgrade_key(char key[WS_UPGRADE_KEY_LENGTH + 1]);

/* Writes the upgrade request for `path` on `host` (as the Host and Origin
 * headers name it) asking for `protocol`, with `count` further headers.
 * Returns its length, or -1 when it does not fit or a value holds a line
 * break (which would let the value add headers of its own). */
int ws_upgrade_request(char *out, size_t room, const char *path, const char *host,
                       const char *protocol, const char *key, const WsHeader *headers,
                       size_t count);

/* Looks at the first `length` bytes of the gateway's answer. WS_UPGRADE_MORE:
 * the head is not complete yet. WS_UPGRADE_DONE: the upgrade to `protocol`
 * with `key` was accepted, the head is *head_length bytes long and frames
 * follow it. WS_UPGRADE_REFUSED: anything else; *status holds the answer's
 * HTTP status, 0 without one. */
int ws_upgrade_response(const char *answer, size_t length, const char *key, const char *protocol,
                        size_t *head_length, int *status);

#ifdef __cplusplus
}
#endif
