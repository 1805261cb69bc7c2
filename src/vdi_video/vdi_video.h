#pragma once

/*
 * Camera library: lists local cameras and their modes, captures frames, encodes
 * them as Theora in Ogg (or lets a GStreamer pipeline do it) and frames the
 * stream with a 40-byte service frame.
 *
 * Shared by the viewer (camera forwarding and preview) and the RDP camera
 * plug-in. Plain C: every operation reports failure by its result (-1, a
 * negative code, null or false) and logs the reason at LOG_ERROR.
 *
 * Counts: listings take a pointer to a counter that the caller sets to 0 and
 * that the listing increments once per entry written.
 *
 * Listing results point into static arrays that the next call of the same
 * listing overwrites; list from one thread at a time and copy what you keep.
 *
 * Typical forwarding with the library's encoder:
 *   1. get_video_devnames() or gstreamer_get_devnames(), pick a device;
 *      get_video_modes() or gstreamer_get_modes(), pick a mode;
 *   2. send sf_form(VDI_SF_CODE_THEORA) (sf_get_length() bytes);
 *   3. queue_create(clear_vdi_buffer) for the frames (and, for MJPEG, for the
 *      compressed frames);
 *   4. fill a vdi_video_handlers (it may live on the stack: workers clone it);
 *   5. start_video_stream(), start_encode_thread(), for MJPEG start_decode_thread();
 *   6. stop_encode_thread(), stop_decode_thread(), stop_video_stream(), then
 *      queue_destroy() for each queue.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <glib.h>
#include <ogg/ogg.h>
#include <theora/theoradec.h>
#include <theora/theoraenc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ---------------------------------------------------------------- */

#define VDI_VIDEO_NAME_SIZE 256

/* Pixel format of a capture mode. */
typedef enum vdi_video_format {
    VDI_VIDEO_FORMAT_UNDEFINED = 0,
    VDI_VIDEO_FORMAT_YUY2 = 1,  /* packed 4:2:2, bytes Y0 U Y1 V */
    VDI_VIDEO_FORMAT_MJPEG = 2, /* each frame a JPEG image */
    VDI_VIDEO_FORMAT_NV12 = 3,  /* 4:2:0, luma plane then interleaved chroma plane */
    VDI_VIDEO_FORMAT_BGR = 4,   /* packed 24-bit BGR */
} vdi_video_format;

/* One camera. */
typedef struct vdi_video_dev_name {
    char name[VDI_VIDEO_NAME_SIZE];        /* display name */
    char system_name[VDI_VIDEO_NAME_SIZE]; /* device path or unique identifier */
} vdi_video_dev_name;

/* One capture mode. Two modes are the same mode when width, height, fps and
 * format are equal; the names do not take part. */
typedef struct vdi_video_mode {
    uint64_t width;
    uint64_t height;
    uint64_t fps;
    vdi_video_format format;
    char source_name[VDI_VIDEO_NAME_SIZE]; /* GStreamer source element, or empty */
    char system_name[VDI_VIDEO_NAME_SIZE]; /* device system name, or empty */
} vdi_video_mode;

/* One frame in a frame queue; record and data are both heap blocks, freed
 * together by clear_vdi_buffer(). */
typedef struct vdi_buffer {
    uint8_t *data;
    uint64_t size;
} vdi_buffer;

/* Mutex-protected FIFO of opaque elements. A pushed element is owned by the
 * queue, a popped one by the caller. */
typedef struct Queue Queue;

/* A named worker (or capture handle) with its start and stop hand-shake. */
typedef struct VdiThread VdiThread;

/* Writes one block of stream bytes. Returns the number of bytes taken, or -1;
 * on success the heap block `data` belongs to the callback. */
typedef int64_t (*vdi_write_cb)(void *user, uint8_t *data, size_t length);

/* Hooks of a transcoding pipeline; any of them may be null. */
typedef void *(*vdi_init_hook)(const vdi_video_mode *mode, void *user); /* codec state or null */
typedef int64_t (*vdi_frame_hook)(void *codec, uint8_t *data, size_t size, int reserved); /* -1 on failure */
typedef void (*vdi_clear_hook)(void *codec);

typedef struct vdi_video_handlers {
    vdi_video_mode *mode;
    vdi_init_hook init;
    vdi_frame_hook frame;
    vdi_clear_hook clear;
    void *user;         /* handed to the init hook */
    Queue *frame_queue; /* vdi_buffer frames for the frame hook */
    Queue *jpeg_queue;  /* compressed frames for the JPEG decode worker; MJPEG modes only */
} vdi_video_handlers;

/* A GStreamer capture request. Must stay valid while capture runs: the
 * pipeline's streaming thread reads it. */
typedef struct vdi_capture_params {
    vdi_video_mode *mode;
    vdi_video_dev_name *device;
    void *user;          /* handed to the write callback */
    vdi_write_cb write;  /* receives each appsink sample when no queue is set */
    int *budget;         /* frames left to deliver; -1 unlimited */
    Queue *queue;        /* when set: raw samples go here as vdi_buffer records */
} vdi_capture_params;

/* What a worker owns: its frame budget and a private clone of the caller's
 * handler table. */
typedef struct vdi_transcode_context {
    int budget;
    vdi_video_handlers *handlers;
} vdi_transcode_context;

const char *formatToStr(int format);
vdi_video_format strToFormat(const char *text);

vdi_video_handlers *create_vdi_video_handlers(const vdi_video_mode *mode, vdi_init_hook init,
                                              vdi_frame_hook frame, vdi_clear_hook clear,
                                              void *user);
vdi_video_handlers *clone_vdi_video_handlers(const vdi_video_handlers *handlers);
void destroy_vdi_video_handlers(vdi_video_handlers *handlers);
/* Frees the handler clone and the context (a vdi_transcode_context *). */
void destroy_transcode_context(void *context);
/* Frees only the handler clone. */
void destroy_context(vdi_transcode_context *context);

/* ---- Frame queue ------------------------------------------------------------ */

/* All queue operations accept a null queue. `destructor` releases elements
 * left in the queue; null means free(). */
Queue *queue_create(void (*destructor)(void *element));
void queue_push(Queue *queue, void *element);
void *queue_pop(Queue *queue);
/* Like queue_pop(), but waits up to `timeout_ms` for an element to arrive. */
void *queue_pop_wait(Queue *queue, int timeout_ms);
uint32_t queue_size(Queue *queue);
int queue_is_empty(Queue *queue);
/* Returns the number of elements released, or -22 for a null queue. */
int queue_clear(Queue *queue);
void queue_destroy(Queue *queue);
/* Element destructor of every frame queue: frees a vdi_buffer and its data. */
void clear_vdi_buffer(void *buffer);

/* ---- Workers ---------------------------------------------------------------- */

/* Both start operations clone `handlers`; the queues it names stay the
 * caller's. A budget of -1 is unlimited. They return once the worker runs. */
VdiThread *start_encode_thread(int budget, const vdi_video_handlers *handlers);
VdiThread *start_decode_thread(int budget, const vdi_video_handlers *handlers);
/* Stops (when still running), joins and destroys a worker; 0, or -1 for null. */
int stop_encode_thread(VdiThread *thread);
int stop_decode_thread(VdiThread *thread);

/* ---- Service frame ------------------------------------------------------------ */

#define VDI_SF_LENGTH 40
#define VDI_SF_CODE_THEORA 0x0200070101ull    /* the library's own encoder */
#define VDI_SF_CODE_GSTREAMER 0x0200070102ull /* a GStreamer pipeline encodes */

/* New 40-byte heap frame for the low 40 bits of `code`; null on allocation failure. */
uint8_t *sf_form(uint64_t code);
size_t sf_get_length(void);
/* Finds a frame in `buffer`; writes the 5 code bytes (code byte 0 first) to
 * `out` and returns the frame's offset, or a negative code (sf_parse_error_code). */
int sf_parse(const uint8_t *buffer, int length, uint8_t out[5]);
const char *sf_parse_error_code(int code);

/* ---- Theora in Ogg ---------------------------------------------------------- */

/* Planar conversion buffer: one block holding the luma and both chroma planes. */
typedef struct vdi_yuv {
    uint8_t *data;
    uint8_t *cb;
    uint8_t *cr;
    uint32_t chroma_width;
    int chroma_height;
    size_t size;
} vdi_yuv;

/* Fills a Theora image from one frame. */
typedef int (*vdi_transform)(th_ycbcr_buffer image, uint8_t *frame, size_t size);

/* Encoder state of one forwarding. Allocate it zero-filled, then
 * init_encode_params(), encode_headers(), encode_frame() per frame,
 * clear_encode_params(), free. Used by one thread at a time. */
typedef struct vdi_encode_params {
    th_info info;
    th_enc_ctx *encoder;
    ogg_stream_state stream;
    void *user;
    vdi_write_cb write;
    vdi_yuv yuv;
    vdi_video_format format;
    vdi_transform transform;
} vdi_encode_params;

int init_encode_params(vdi_encode_params *params, uint64_t width, uint64_t height, uint64_t fps,
                       vdi_video_format format, void *user, vdi_write_cb write);
/* Writes the three header pages, one write each. */
int encode_headers(vdi_encode_params *params);
/* Encodes one frame (YUY2 of width*height*2 bytes, or a planar 4:2:2 frame of
 * the JPEG decode worker for MJPEG) and writes its page. Returns the write
 * callback's result, 0 when no packet came out, or a negative code. */
int64_t encode_frame(vdi_encode_params *params, uint8_t *data, size_t size);
void clear_encode_params(vdi_encode_params *params);
/* Sizes (and with `allocate` allocates) a planar buffer for a Theora pixel
 * format: TH_PF_420, TH_PF_422 or TH_PF_444. */
int init_vdi_yuv(vdi_yuv *yuv, uint32_t width, uint32_t height, int pixel_format, bool allocate);

/* Decoder of a Theora-in-Ogg stream into YUY2 frames (the receiving side of
 * the camera stream; no forwarding path uses it). */

/* Reads up to `size` bytes of stream into `buffer`: the number read, 0 or -35
 * when nothing is there now, -1 on failure. */
typedef int64_t (*vdi_read_cb)(void *user, uint8_t *buffer, size_t size);

#define VDI_DECODE_AGAIN (-11)    /* a page was taken in, or a gap: call again */
#define VDI_DECODE_NO_DATA (-2)   /* the read callback has nothing now */
#define VDI_DECODE_SKIPPED (-4)   /* a packet or page of no use was dropped */
#define VDI_DECODE_MAX_SIDE 4096  /* largest frame width or height a stream may announce */

typedef struct vdi_decode_params {
    th_info info;
    th_comment comment;
    th_setup_info *setup;
    th_dec_ctx *decoder;
    ogg_sync_state sync;
    ogg_stream_state stream;
    int serial;
    vdi_read_cb read;
    void *user;
    size_t read_size;
    vdi_yuv yuv; /* YUY2 output of the last decoded frame */
    bool decoder_ready;
    bool stream_initialized;
} vdi_decode_params;

int init_decode_params(vdi_decode_params *params, void *user, vdi_read_cb read);
void clear_decode_params(vdi_decode_params *params);
/* 0 with the next packet in `packet` (valid until the next read), or one of
 * the VDI_DECODE_ codes, or -1. */
int read_packet(vdi_decode_params *params, ogg_packet *packet);
/* Reads the three header packets and sets up the decoder; 0, -1 or -2. A frame
 * wider or higher than VDI_DECODE_MAX_SIDE is refused (-1). */
int decode_headers(vdi_decode_params *params);
/* Decodes one video packet into params->yuv.data as YUY2 (width*height*2
 * bytes); returns that size, VDI_DECODE_SKIPPED for a header packet, or -1. */
int64_t decode_packet(vdi_decode_params *params, ogg_packet *packet);
/* read_packet() then decode_packet(). */
int64_t decode_frame(vdi_decode_params *params);
bool check_stream_eos(const vdi_decode_params *params);
size_t get_packet_size(void);
ogg_packet *copy_ogg_packet(const ogg_packet *packet);
void clear_ogg_packet(ogg_packet *packet);

/* ---- Images ------------------------------------------------------------------- */

/* Size of the stock pictures. */
extern const int stock_image_w; /* 1280 */
extern const int stock_image_h; /* 720 */

/* Scales a semi-planar 4:2:0 image (luma plane, then interleaved chroma rows of
 * src_w bytes) by nearest neighbour to 2-byte pixels (luma, then Cb and Cr in
 * turn). `dst` holds dst_w * dst_h * 2 bytes. 0, or -1 for bad arguments. */
int scale_yuv_image(const uint8_t *src, int src_w, int src_h, uint8_t *dst, int dst_w, int dst_h);
/* Reads a 1280x720 semi-planar picture from `path` (a stock picture when it
 * cannot be opened) and scales it to a new dst_w * dst_h * 2-byte block. */
uint8_t *load_image(const char *path, int dst_w, int dst_h);

/* ---- GStreamer capture back end --------------------------------------------- */

/* GStreamer's devices of class "Source/Video"; the caller owns the list. */
GList *get_list_devs(void);
/* At most 20 devices. */
vdi_video_dev_name *gstreamer_get_devnames(uint64_t *count);
/* At most 256 modes of `device`; null when `device` is null or there is no device. */
vdi_video_mode *gstreamer_get_modes(const vdi_video_dev_name *device, uint64_t *count);
/* One pipeline at a time: stop the running one first. With a write callback the
 * pipeline encodes Theora in Ogg; with a queue it delivers raw frames. */
bool gstreamer_start_capturing(vdi_capture_params *params);
void gstreamer_stop_capturing(void);
bool gstreamer_start_fake_capturing(void);

/* A virtual camera: plays a Theora-in-Ogg stream read through `read` and
 * queues its frames as YUY2 vdi_buffer records. Flags are ints accessed with
 * __atomic builtins: they cross threads. */
typedef struct vdi_virtualcam_context {
    void *user;
    vdi_read_cb read; /* -1 or -4 ends the stream; 0 means nothing yet */
    int stop;         /* set it before gstreamer_stop_capturing() */
    int ended;        /* set when the stream ended or was stopped */
    /* Of the first decoded frame; valid once a frame is in the queue. */
    uint64_t width;
    uint64_t height;
    uint64_t fps;
    vdi_video_format format;
    Queue *queue;
} vdi_virtualcam_context;

/* Runs as the one GStreamer pipeline; stop it with gstreamer_stop_capturing()
 * after setting the context's stop flag. */
bool gstreamer_start_virtualcam(vdi_virtualcam_context *context);
void gstreamer_stop_fake_capturing(void);

/* ---- Platform capture back end ---------------------------------------------- */

/* Platform-neutral operations; they forward to the platform back end. */
vdi_video_dev_name *get_video_devnames(uint64_t *count);
vdi_video_mode *get_video_modes(const vdi_video_dev_name *device, uint64_t *count);
/* Captures into handlers->frame_queue as packed YUY2 frames of width*height*2
 * bytes. Returns the capture handle, or null. */
VdiThread *start_video_stream(const vdi_video_dev_name *device, int budget,
                              const vdi_video_handlers *handlers);
/* 0, or -1 for a null handle. After it returns no frame reaches the queue. */
int stop_video_stream(VdiThread *handle);
/* Not provided by the platform back end: they log and fail. */
void *open_video_device(const vdi_video_dev_name *device, const vdi_video_mode *mode);
int close_video_device(void *device);
int write_frame(void *device, const uint8_t *data, size_t size);

/* The platform back end itself. Listings give null when nothing was listed. */
vdi_video_dev_name *get_macos_devnames(uint64_t *count); /* at most 20 */
vdi_video_mode *get_macos_modes(const vdi_video_dev_name *device, uint64_t *count); /* at most 255 */
VdiThread *start_macos_stream(const vdi_video_dev_name *device, int budget,
                              const vdi_video_handlers *handlers);
int stop_macos_stream(VdiThread *handle);

/* A pixel buffer of the system camera layer ("vdi_video/sys_camera.h"). */
typedef struct sys_pixel_buffer sys_pixel_buffer;
/* New packed 4:2:2 ('yuvs') buffer of the same size as the bi-planar 4:2:0
 * ('420v') `source`; owned by the caller (sys_pixel_buffer_release). */
sys_pixel_buffer *convert_nv12_to_yuy2(const sys_pixel_buffer *source);

#ifdef __cplusplus
}
#endif
