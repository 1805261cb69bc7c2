#include "media/decodethread.h"

#include <QImage>
#include <QThread>

#include <algorithm>
#include <cstdlib>

#include <turbojpeg.h>

#include "common/logger.h"

namespace {

// How long one wait for a frame lasts: the loop sees an interruption request
// at least this often without spinning on an empty queue.
const int kFrameWaitMs = 50;
// Frames waiting behind the one at hand beyond which it is skipped, so that a
// slow preview shows the newest picture instead of falling further behind.
const uint32_t kDropBehind = 4;

inline uint8_t clamp(int value)
{
    return uint8_t(std::min(255, std::max(0, value)));
}

} // namespace

DecodeThread::DecodeThread(QThread* thread, QObject* parent)
    : QObject(parent)
    , queue(queue_create(clear_vdi_buffer))
    , thread(thread)
{
}

DecodeThread::~DecodeThread()
{
    queue_destroy(queue);
}

void DecodeThread::init(const vdi_video_mode* mode)
{
    this->mode = mode;
}

// One straight loop over pixel pairs without calls, so that it vectorises; the
// results are those of the formula in doubles, truncated toward zero.
void DecodeThread::yuy2ToRgb(const uint8_t* in, uint8_t* out, uint64_t pixels)
{
    if (pixels < 2)
        return;
    const uint64_t pairs = pixels / 2;
    for (uint64_t k = 0; k < pairs; ++k) {
        const uint8_t* src = in + 4 * k;
        uint8_t* dst = out + 6 * k;
        const double y0 = double(src[0]) - 16.0;
        const double u = double(src[1]) - 128.0;
        const double y1 = double(src[2]) - 16.0;
        const double v = double(src[3]) - 128.0;
        dst[0] = clamp(int(1.164 * y0 + 1.596 * v));
        dst[1] = clamp(int((1.164 * y0 - 0.813 * v) - 0.392 * u));
        dst[2] = clamp(int(1.164 * y0 + 2.017 * u));
        dst[3] = clamp(int(1.164 * y1 + 1.596 * v));
        dst[4] = clamp(int((1.164 * y1 - 0.813 * v) - 0.392 * u));
        dst[5] = clamp(int(1.164 * y1 + 2.017 * u));
    }
}

/* preview thread */
bool DecodeThread::convert(const vdi_buffer* frame, std::vector<uint8_t>& output)
{
    const uint64_t width = activeMode->width;
    const uint64_t height = activeMode->height;
    switch (activeMode->format) {
    case VDI_VIDEO_FORMAT_YUY2:
    case VDI_VIDEO_FORMAT_NV12:
        // A frame of another layout or of an earlier, smaller mode is never
        // read beyond its end.
        if (frame->size < width * height * 2) {
            if (!shortFrameLogged)
                qlog(LOG_WARNING, "DecodeThread: frame of %llu bytes is too short for %llux%llu, skipped\n",
                     (unsigned long long)frame->size, (unsigned long long)width, (unsigned long long)height);
            shortFrameLogged = true;
            return false;
        }
        yuy2ToRgb(frame->data, output.data(), width * height);
        return true;
    case VDI_VIDEO_FORMAT_MJPEG:
        if (tjDecompress2(jpegHandle, frame->data, (unsigned long)frame->size, output.data(), int(width),
                          int(width * 3), int(height), TJPF_RGB, 0)
            < 0)
            qlog(LOG_WARNING, "DecodeThread: warning from libjpeg-turbo: %s\n", tjGetErrorStr2(jpegHandle));
        return true;
    default:
        // No converter for this format: nothing an earlier run's converter may read.
        return false;
    }
}

/* preview thread */
void DecodeThread::process()
{
    qlog(LOG_INFO, "DecodeThread: started\n");
    if (!mode)
        return;
    activeMode = mode;
    shortFrameLogged = false;
    if (activeMode->format == VDI_VIDEO_FORMAT_MJPEG)
        jpegHandle = tjInitDecompress();
    const int width = int(activeMode->width);
    const int height = int(activeMode->height);
    std::vector<uint8_t> output(size_t(activeMode->width) * size_t(activeMode->height) * 3, 0);

    while (!thread->isInterruptionRequested()) {
        auto* frame = static_cast<vdi_buffer*>(queue_pop_wait(queue, kFrameWaitMs));
        if (!frame)
            continue;
        if (queue_size(queue) < kDropBehind && convert(frame, output)) {
            QImage image(output.data(), width, height, width * 3, QImage::Format_RGB888);
            emit imageDecoded(image);
        }
        clear_vdi_buffer(frame);
    }

    if (jpegHandle) {
        tjDestroy(jpegHandle);
        jpegHandle = nullptr;
    }
    qlog(LOG_INFO, "DecodeThread: finished\n");
}
