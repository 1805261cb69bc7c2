// The frame image a connection thread writes changed pieces into while the
// GUI thread paints from it and installs new pictures.
#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/sharedframe.h"

namespace {
QImage pictureOf(int w, int h, QRgb colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}
}

// The writer copies bands of its surface while the reader copies the frame
// under the lock, as a paint does, and installs a new picture half-way: no
// torn reads reach the reader and the last damage is what the frame shows.
TEST(SharedFrame, WriterAndPainterShareTheFrame)
{
    SharedFrame frame;
    frame.install(pictureOf(64, 48, qRgb(0, 0, 0)));
    QImage surface = pictureOf(64, 48, qRgb(0, 0, 0));
    std::atomic<bool> announced{false};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i <= 400; ++i) {
            if (i == 200) {
                frame.announcePicture();
                announced = true;
            }
            // Every band in one colour per round: a torn read shows two.
            surface.fill(qRgb(i % 256, i / 256, 7));
            while (!frame.copyFrom(surface, surface.rect()))
                std::this_thread::yield();
        }
        done = true;
    });
    bool installed = false;
    int torn = 0;
    while (!done) {
        if (announced && !installed) {
            frame.install(pictureOf(64, 48, qRgb(9, 9, 9)));
            installed = true;
        }
        std::lock_guard<std::mutex> locker(*frame.lock());
        const QImage& image = frame.image();
        if (image.pixel(0, 0) != image.pixel(63, 47))
            ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    std::lock_guard<std::mutex> locker(*frame.lock());
    EXPECT_EQ(frame.image(), surface);
}

// A closed frame (its display has gone) takes nothing more and keeps no
// writer waiting.
TEST(SharedFrame, ClosedFrameDropsDamage)
{
    SharedFrame frame;
    frame.install(pictureOf(8, 8, qRgb(1, 1, 1)));
    frame.announcePicture();
    frame.close();
    EXPECT_TRUE(frame.copyFrom(pictureOf(8, 8, qRgb(2, 2, 2)), QRect(0, 0, 8, 8)));
    EXPECT_EQ(frame.image().pixel(3, 3), qRgb(1, 1, 1));
}
