#pragma once

#include <QImage>
#include <QRect>

#include <mutex>

// The frame image of one remote display, which the GUI thread paints from
// and which a connection thread may write changed pieces of the remote
// surface into, so that each piece is copied once. The GUI thread alone sets
// the image's size and format (install); the connection thread only writes
// pixels (copyFrom). Both, and every painter reading the pixels while a
// writer is attached, hold lock().
class SharedFrame
{
public:
    std::mutex* lock() { return &mutex; }
    // The image itself; its pixels only under lock() while a writer is attached.
    QImage& image() { return picture; }

    // Connection thread, at a new remote surface: its picture is on its way
    // to the GUI thread, and damage waits until it is installed.
    void announcePicture();
    // GUI thread: the picture replaces the image (a deep copy, owned here).
    void install(const QImage& newPicture);
    // Connection thread: copies `area` of the remote surface into the image
    // at the same place, clipped to both. False while an announced picture
    // has not been installed yet: the damage is to be kept and tried again.
    bool copyFrom(const QImage& surface, const QRect& area);
    // GUI thread: the display is going away; later copies are dropped.
    void close();

private:
    std::mutex mutex;
    QImage picture;
    int picturesOnTheWay = 0;
    bool closed = false;
};
