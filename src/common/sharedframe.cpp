#include "common/sharedframe.h"

#include <cstring>

void SharedFrame::announcePicture()
{
    std::lock_guard<std::mutex> locker(mutex);
    ++picturesOnTheWay;
}

void SharedFrame::install(const QImage& newPicture)
{
    std::lock_guard<std::mutex> locker(mutex);
    picture = newPicture;
    // Detached here, in the GUI thread: the writer then fills a buffer that
    // no other image shares, and never has to detach it itself.
    if (!picture.isNull())
        picture.bits();
    if (picturesOnTheWay > 0)
        --picturesOnTheWay;
}

bool SharedFrame::copyFrom(const QImage& surface, const QRect& area)
{
    std::lock_guard<std::mutex> locker(mutex);
    if (closed)
        return true;
    if (picturesOnTheWay > 0)
        return false;
    if (picture.format() != surface.format())
        return true;
    const QRect target = area & picture.rect() & surface.rect();
    if (target.isEmpty())
        return true;
    const int bytesPerPixel = picture.depth() / 8;
    const size_t rowBytes = static_cast<size_t>(target.width()) * bytesPerPixel;
    // constBits: bits() would check for sharing from this thread.
    uchar* to = const_cast<uchar*>(picture.constBits()) + target.y() * picture.bytesPerLine() + target.x() * bytesPerPixel;
    const uchar* from = surface.constBits() + target.y() * surface.bytesPerLine() + target.x() * bytesPerPixel;
    for (int row = 0; row < target.height(); ++row) {
        memcpy(to, from, rowBytes);
        to += picture.bytesPerLine();
        from += surface.bytesPerLine();
    }
    return true;
}

void SharedFrame::close()
{
    std::lock_guard<std::mutex> locker(mutex);
    closed = true;
}
