#pragma once

/*
 * The velk extension surface over upstream spice-client-glib.
 *
 * Upstream classes cannot gain new GObject properties once subclassed, so the
 * extension properties live in a side table per object and are reached through
 * velk_object_get_property()/velk_object_set_property(), which fall back to the
 * real property when the class has one. Where upstream can really do the work
 * (socket ports, TCP keep-alive, per-type priorities) it is done; what only a velk
 * server can drive is stored and answered with defaults, and the velk_test_*
 * emitters play the server's part in tests.
 */

#include <spice-client.h>

G_BEGIN_DECLS

/* Registers the extension signals on the library's types. Idempotent; every
 * other call of this layer runs it first. */
void velk_client_init(void);

/* A new library session with the extension hooks attached: channel sockets get
 * the session's "keepalive-timeout" once they are open. */
SpiceSession *velk_session_new(void);

/* Property access knowing the extension properties. `value` must be G_VALUE_INIT
 * for the getter; it is initialised with the property's type. Returns FALSE for a
 * name that is neither a property of the class nor an extension property. */
gboolean velk_object_get_property(GObject *object, const gchar *name, GValue *value);
/* Channel statistics beside upstream's "total-read-bytes": "total-write-bytes"
 * (bytes the peer acknowledged), "transport-status" (1 TCP) and "tcp-latency"
 * (smoothed round trip in microseconds) are measured on the channel's TCP socket,
 * "network-security" is 1 (TLS) when the channel is connected to the session's
 * TLS port. "frame-eror-rate", "tcp-return-threshold", "udp-report-threshold"
 * (float, -1 = not reported), "tcp-bitrate", "debug-param1" and "debug-param2"
 * (int, 0) only a velk server reports. A value stored with the setter wins. */
gboolean velk_object_set_property(GObject *object, const gchar *name, const GValue *value);

/* Priorities configuration: int properties "channel-type", "velk-priority" and
 * "dscp"; 255 means not set. */
#define VELK_TYPE_CHANNEL_PRIORITIES_CONFIG (velk_channel_priorities_config_get_type())
G_DECLARE_FINAL_TYPE(VelkChannelPrioritiesConfig, velk_channel_priorities_config, VELK,
                     CHANNEL_PRIORITIES_CONFIG, GObject)

/* Hardware-authentication object of one channel; signals "start"
 * (SpiceChannel*, GByteArray* out) -> int and "step" (SpiceChannel*, GBytes* in,
 * GByteArray* out) -> int. */
#define VELK_TYPE_TPM_AUTH (velk_tpm_auth_get_type())
G_DECLARE_FINAL_TYPE(VelkTPMAuth, velk_tpm_auth, VELK, TPM_AUTH, GObject)
void velk_tpm_auth_set_ready(VelkTPMAuth *auth, gboolean ready);
gboolean velk_tpm_auth_get_ready(VelkTPMAuth *auth);

/* Bandwidth and display settings; stored per object, values above 0 only for the
 * target bitrate. */
void spice_set_session_bandwidth(SpiceSession *session, gint bandwidth);
void spice_set_file_copy_bandwidth(SpiceSession *session, gint bandwidth);
void spice_display_set_target_bitrate(SpiceDisplayChannel *channel, gint bitrate);
void velk_main_channel_update_display_scale(SpiceMainChannel *channel, gint id, gint scale,
                                            gboolean update);

/* Folder sharing: the status of the client's shared folder for the guest; the
 * guest answers with "main-sharing-dir-enable-status" (guint) on the main channel. */
void spice_set_sharing_dir_status(SpiceMainChannel *channel, gint status, const gchar *path,
                                  gsize length);

/* Guest time, time zone, keyboard layout and login sessions. Each request returns
 * TRUE when it was sent; upstream servers have no such messages, so they are not
 * sent (FALSE) against them, and this layer carries them to no server. The answers arrive as main-channel signals:
 * "main-response-time", "main-setup-time", "main-setup-time-fail",
 * "main-setup-timezone-fail", "main-response-keyboard-layout" (gint),
 * "main-response-timezone", "main-setup-timezone" (VelkTimezone*),
 * "main-change-keyboard-layout" (VelkKeyboardLayout*) and "main-login-session"
 * (VelkLoginSession*). The objects are valid during the emission only. */
gboolean spice_main_channel_request_time(SpiceMainChannel *channel);
gboolean spice_main_channel_request_setup_time(SpiceMainChannel *channel, gint32 unix_time);
gboolean spice_main_channel_request_timezone_info(SpiceMainChannel *channel, gint32 unix_time);
gboolean spice_main_channel_request_setup_timezone(SpiceMainChannel *channel, const gchar *tzname);
gboolean spice_main_channel_switch_keyboard_layout(SpiceMainChannel *channel, const gchar *country,
                                                   const gchar *name);

#define VELK_TYPE_TIMEZONE (velk_timezone_get_type())
G_DECLARE_FINAL_TYPE(VelkTimezone, velk_timezone, VELK, TIMEZONE, GObject)
const gchar *velk_timezone_get_tzname(VelkTimezone *tz);
const gchar *velk_timezone_get_abbreviation(VelkTimezone *tz);
gint velk_timezone_get_transition(VelkTimezone *tz);
gint velk_timezone_get_gmtoff(VelkTimezone *tz);
gint velk_timezone_get_dst(VelkTimezone *tz);
gint velk_timezone_get_timestamp(VelkTimezone *tz);

#define VELK_TYPE_KEYBOARD_LAYOUT (velk_keyboard_layout_get_type())
G_DECLARE_FINAL_TYPE(VelkKeyboardLayout, velk_keyboard_layout, VELK, KEYBOARD_LAYOUT, GObject)
const gchar *velk_keyboard_layout_get_country(VelkKeyboardLayout *layout);
const gchar *velk_keyboard_layout_get_name(VelkKeyboardLayout *layout);

/* Event types: 1 new, 2 lock, 3 unlock, 4 removed. */
#define VELK_TYPE_LOGIN_SESSION (velk_login_session_get_type())
G_DECLARE_FINAL_TYPE(VelkLoginSession, velk_login_session, VELK, LOGIN_SESSION, GObject)
guint velk_login_session_get_event_type(VelkLoginSession *session);
gboolean velk_login_session_get_class_known(VelkLoginSession *session);
gboolean velk_login_session_get_is_user(VelkLoginSession *session);
const gchar *velk_login_session_get_name(VelkLoginSession *session);

/* Sound: the playback and record channels carry the signals
 * "playback-extra-params" and "record-extra-params" (gint frames per chunk), which
 * only a velk server sends. */

/* USB device policy of a velk server: whether it lets the client redirect the
 * device. Upstream servers have no such policy: every device is allowed. */
gboolean velk_usb_device_manager_is_device_allowed(SpiceUsbDeviceManager *manager,
                                                   SpiceUsbDevice *device);

/* ---- Server stand-ins for tests ----------------------------------------- */
void velk_test_set_extension(SpiceSession *session, gboolean enabled);
void velk_test_emit_disconnect_reason(SpiceChannel *channel, gint reason, gint flags);
VelkTPMAuth *velk_test_tpm_auth_new(SpiceChannel *channel);
void velk_test_tpm_auth_destroy(SpiceChannel *channel, VelkTPMAuth *auth);
gint velk_test_tpm_auth_start(VelkTPMAuth *auth, SpiceChannel *channel, GByteArray *out);
gint velk_test_tpm_auth_step(VelkTPMAuth *auth, SpiceChannel *channel, GBytes *in,
                             GByteArray *out);
/* Emits one of the gint answer signals, or "main-sharing-dir-enable-status". */
void velk_test_emit_main_value(SpiceMainChannel *channel, const gchar *signal, gint value);
/* "main-response-timezone" or "main-setup-timezone"; null strings stay null. */
void velk_test_emit_timezone(SpiceMainChannel *channel, const gchar *signal, const gchar *tzname,
                             const gchar *abbreviation, gint transition, gint gmtoff, gint dst,
                             gint timestamp);
void velk_test_emit_keyboard_layout(SpiceMainChannel *channel, const gchar *country,
                                    const gchar *name);
void velk_test_emit_login_session(SpiceMainChannel *channel, guint event_type,
                                  gboolean class_known, gboolean is_user, const gchar *name);
/* Plays a velk server that accepts the guest requests (they then return TRUE);
 * the last accepted request reads back as text, for example "setup-time 17" or
 * "keyboard-layout [us] English". */
void velk_test_accept_guest_requests(SpiceMainChannel *channel, gboolean accept);
const gchar *velk_test_last_guest_request(SpiceMainChannel *channel);
/* The last sharing status handed to spice_set_sharing_dir_status: the status and
 * a copy of the path bytes (length bytes; free with g_free). */
gint velk_test_get_sharing_dir_status(SpiceMainChannel *channel, gchar **path, gsize *length);

/* Plays a velk server's USB policy for one device of the manager. */
void velk_test_set_usb_device_allowed(SpiceUsbDeviceManager *manager, SpiceUsbDevice *device,
                                      gboolean allowed);

G_END_DECLS
