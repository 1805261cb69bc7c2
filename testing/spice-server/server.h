#pragma once

/* The state of one test server process: its options, the spice-server
 * instance and the guest devices it plays. */

#include <glib.h>
#include <spice.h>

#include "events.h"

#define MAX_DISPLAYS 4

typedef struct Display Display;
typedef struct Agent Agent;
typedef struct CharPort CharPort;
typedef struct Audio Audio;
typedef struct Input Input;
typedef struct Listener Listener;
typedef struct WebDav WebDav;

typedef struct Options {
    int port;            /* 0: a free port */
    int tls_port;        /* -1: none, 0: a free port */
    char *x509_dir;
    char *password;
    int width;
    int height;
    int displays;
    char *ports;         /* names separated by commas */
    int usbredir;
    gboolean playback;
    gboolean record;
    gboolean playback_compression;
    gboolean no_agent;
    char *agent_caps;    /* capability numbers separated by commas */
    char *scratch;       /* where received files go */
    char *mouse;         /* "client" (a tablet) or "server" (relative mouse only) */
} Options;

typedef struct TestServer {
    Options options;
    SpiceServer *spice;
    GMainLoop *loop;
    char *private_dir;   /* removed at exit */
    Display *displays[MAX_DISPLAYS];
    int display_count;
    Agent *agent;
    GPtrArray *char_ports; /* CharPort* */
    Audio *audio;
    Input *input;
    Listener *plain;
    Listener *tls;
} TestServer;

/* A command handler: argv[0] is the verb. Returns FALSE with a message in
 * `error` for an error answer; may add members to the "ok" answer `reply`. */
typedef gboolean (*CommandFunc)(TestServer *server, int argc, char **argv, Event *reply,
                                GString *error);

/* Integer argument parsing for commands and options; FALSE when `text` is not
 * an integer within [min, max]. */
gboolean parse_int(const char *text, int64_t min, int64_t max, int64_t *value);
