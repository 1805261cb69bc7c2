#pragma once

/*
 * Playback jitter buffer: the session thread pushes decoded PCM in fixed-size
 * chunks, the audio output pops one chunk at a time. Silence is played until
 * the fill target is queued; the oldest chunk is dropped when the queue runs
 * too full; an underrun of one second or more returns to buffering.
 *
 * Push and pop take the buffer's own mutex; everything else about one buffer
 * belongs to its single owner.
 */

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct audio_ring {
    int last;  /* index of the last slot, equal to the capacity */
    int read;
    int write;
    uint8_t **slot_table; /* last + 1 chunk buffers; not "slots", which Qt takes as a keyword */
} audio_ring;

typedef struct audio_buffer {
    uint64_t chunk_size;       /* bytes per chunk */
    uint64_t capacity;         /* most chunks ever queued: fill + 8 */
    uint64_t fill;             /* chunks queued before playing starts */
    uint64_t high_mark;        /* fill + 6; above it every second push drops */
    uint64_t count;            /* chunks queued */
    uint64_t chunk_duration;   /* ns */
    uint64_t sample_rate;
    uint64_t channels;
    uint64_t frame_size;       /* bytes per frame */
    uint64_t frames_per_chunk;
    uint64_t thinning;         /* pushes that found the count above the high mark */
    bool playing;
    uint64_t underrun_start;   /* monotonic ns of the first empty read; 0 = none */
    audio_ring ring;
    uint8_t *scratch_a;        /* capacity chunks each, used by a drop */
    uint8_t *scratch_b;
    pthread_mutex_t *lock;
} audio_buffer;

/* Returns null when an argument is unusable (a chunk shorter than 1 ms among
 * them, which leaves no fill target to derive) or an allocation fails. */
audio_buffer *audio_buffer_new(uint64_t chunk_size, uint64_t sample_rate, uint64_t frame_size,
                               uint64_t channels, uint64_t latency_ms);
void audio_buffer_free(audio_buffer *buffer);

/* Queues one chunk of chunk_size bytes. 1 when done, 0 when the lock failed. */
int audio_buffer_push(audio_buffer *buffer, const void *chunk);

/* Fills dst (chunk_size bytes) with the next chunk, or with silence while
 * buffering; returns dst then. During an underrun dst gets silence and the
 * result is null. Null with dst untouched when the lock failed. */
void *audio_buffer_pop(audio_buffer *buffer, void *dst);

int32_t audio_buffer_latency_size(const audio_buffer *buffer);
void audio_buffer_reset(audio_buffer *buffer);
void audio_buffer_short_wait(const audio_buffer *buffer);
void audio_buffer_chunk_wait(const audio_buffer *buffer);

/* Block resampling over whole frames. Each returns 0, or -1 when the frame
 * counts do not describe the operation (nothing is written then). */
int audio_pinch_drop(const void *src, int64_t frames_in, void *dst, int64_t frames_out,
                     uint64_t frame_size);
int audio_pinch_sparse(const void *src, int64_t frames_in, void *dst, int64_t frames_out,
                       uint64_t frame_size);
int audio_stretch_paste(const void *src, int64_t frames_in, void *dst, int64_t frames_out,
                        uint64_t frame_size);
int audio_stretch_interpolate(const void *src, int64_t frames_in, void *dst, int64_t frames_out,
                              uint64_t frame_size, int sample_width);

pthread_mutex_t *create_lock(void);
void free_lock(pthread_mutex_t *mutex);
int lock(pthread_mutex_t *mutex);
int unlock(pthread_mutex_t *mutex);

#ifdef __cplusplus
}
#endif
