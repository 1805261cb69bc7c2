#pragma once

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vdi_video/vdi_video.h"

class QImage;
class QThread;

// Turns the camera preview's frames into RGB888 images. Lives in the preview
// thread that CameraManager owns; the capture pushes frames into getQueue().
class DecodeThread : public QObject
{
    Q_OBJECT

public:
    DecodeThread(QThread* thread, QObject* parent = nullptr);
    ~DecodeThread() override;

    // The mode of the next run; GUI thread, while the preview thread is stopped.
    void init(const vdi_video_mode* mode);
    Queue* getQueue() const { return queue; }
    // Preview thread: the decoding loop, from the thread's start until an
    // interruption is requested.
    void process();

    // Packed YUY2 to RGB888 (BT.601 limited range), `pixels` pixels; exposed
    // for the tests.
    static void yuy2ToRgb(const uint8_t* in, uint8_t* out, uint64_t pixels);

signals:
    // Preview thread; the image lies over the decoder's buffer and is valid
    // only during the emission.
    void imageDecoded(QImage& image);

private:
    // Preview thread: one frame into `output`; false when it gives no picture.
    bool convert(const vdi_buffer* frame, std::vector<uint8_t>& output);

    Queue* queue;
    const vdi_video_mode* mode = nullptr;
    void* jpegHandle = nullptr;
    const vdi_video_mode* activeMode = nullptr;
    QThread* thread;
    bool shortFrameLogged = false;
};
