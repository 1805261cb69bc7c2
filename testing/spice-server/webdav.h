#pragma once

/* The guest's WebDAV client on the "org.spice-space.webdav.0" port, as the
 * guest's WebDAV daemon speaks to the client's folder server: every HTTP
 * connection is one client id, and each piece travels as a frame of the id
 * (int64), the size (uint16, little endian both) and that many bytes. Requests
 * are written by a command; each whole response the client sends back is one
 * event. Main thread. */

#include <stddef.h>
#include <stdint.h>

#include "server.h"

#define WEBDAV_PORT_NAME "org.spice-space.webdav.0"

/* `send` queues bytes for the client on the port. */
WebDav *webdav_create(CharPort *port, void (*send)(CharPort *port, const uint8_t *data, size_t size));
void webdav_destroy(WebDav *webdav);

/* Bytes the client wrote to the port, in pieces of any size. */
void webdav_from_client(WebDav *webdav, const uint8_t *data, size_t size);
/* The client's end of the port closed: connections in progress are dropped. */
void webdav_reset(WebDav *webdav);

gboolean webdav_cmd_request(TestServer *server, int argc, char **argv, Event *reply, GString *error);
