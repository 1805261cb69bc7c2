/* Development tool for bench/camera.sh: the camera library's Theora-in-Ogg
 * encoder fed the frames a GStreamer theoraenc pipeline of the kit gets
 * (videotestsrc, YUY2 at 30/1), one frame at a time as the encode worker does.
 *   qlmr-camera-encode WIDTH HEIGHT FRAMES PATTERN OUTPUT.ogg
 * Prints the frames encoded and the bytes written. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "vdi_video/vdi_video.h"

static int64_t write_page(void *user, uint8_t *data, size_t length)
{
    FILE *out = user;
    if (fwrite(data, 1, length, out) != length)
        return -1;
    free(data);
    return (int64_t)length;
}

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s WIDTH HEIGHT FRAMES PATTERN OUTPUT.ogg\n", argv[0]);
        return 2;
    }
    const int width = atoi(argv[1]);
    const int height = atoi(argv[2]);
    const int frames = atoi(argv[3]);
    gst_init(&argc, &argv);
    GstElement *source = gst_element_factory_make("videotestsrc", NULL);
    GstElement *filter = gst_element_factory_make("capsfilter", NULL);
    GstElement *sink = gst_element_factory_make("appsink", NULL);
    GstElement *pipeline = gst_pipeline_new(NULL);
    if (!source || !filter || !sink || !pipeline) {
        fprintf(stderr, "GStreamer elements missing\n");
        return 1;
    }
    gst_util_set_object_arg(G_OBJECT(source), "pattern", argv[4]);
    g_object_set(source, "num-buffers", frames, NULL);
    GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "YUY2", "width", G_TYPE_INT,
                                        width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, 30,
                                        1, NULL);
    g_object_set(filter, "caps", caps, NULL);
    gst_caps_unref(caps);
    /* The source waits for the encoder, as a camera's frames wait in a short queue. */
    g_object_set(sink, "sync", FALSE, "max-buffers", 2, "drop", FALSE, NULL);
    gst_bin_add_many(GST_BIN(pipeline), source, filter, sink, NULL);
    if (!gst_element_link_many(source, filter, sink, NULL)) {
        fprintf(stderr, "cannot link the pipeline\n");
        return 1;
    }

    FILE *out = fopen(argv[5], "wb");
    if (!out) {
        perror(argv[5]);
        return 1;
    }
    vdi_encode_params params;
    memset(&params, 0, sizeof params);
    if (init_encode_params(&params, (uint64_t)width, (uint64_t)height, 30, VDI_VIDEO_FORMAT_YUY2, out,
                           write_page) != 0 ||
        encode_headers(&params) != 0) {
        fprintf(stderr, "cannot start the encoder\n");
        return 1;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    int encoded = 0;
    GstSample *sample;
    while ((sample = gst_app_sink_pull_sample(GST_APP_SINK(sink)))) {
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            if (encode_frame(&params, map.data, map.size) >= 0)
                encoded++;
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    clear_encode_params(&params);
    long bytes = ftell(out);
    fclose(out);
    printf("frames=%d bytes=%ld\n", encoded, bytes);
    return encoded == frames ? 0 : 1;
}
