#pragma once

#include <QAudioFormat>
#include <QByteArray>

#include <vector>

// Turns PCM of one format into another: sample type and size, byte order,
// channel count and sample rate (linear interpolation that carries its position
// across blocks). Used where the audio device does not take the stream's own
// format, so that the device never gets bytes it would read differently.
// One converter per stream; not thread-safe.
class AudioFormatConverter
{
public:
    AudioFormatConverter(const QAudioFormat &from, const QAudioFormat &to);

    // Both formats are PCM with samples this converter reads and writes:
    // signed or unsigned 8, 16 or 32 bits, or 32-bit float, any byte order.
    static bool canConvert(const QAudioFormat &from, const QAudioFormat &to);

    bool isIdentity() const { return m_identity; }
    // Converts whole frames of `size` bytes (a trailing part frame is ignored).
    QByteArray convert(const char *data, int size);
    // The most bytes `convert` makes of `inputBytes`.
    int maxOutputBytes(int inputBytes) const;

private:
    float readSample(const uchar *p) const;
    void writeSample(float value, uchar *p) const;
    void mapChannels(const float *in, float *out) const;

    QAudioFormat m_from;
    QAudioFormat m_to;
    bool m_identity;
    double m_step;            // input frames per output frame
    double m_position = 0;    // next output frame, in input frames of the block
    std::vector<float> m_previous; // last input frame of the previous block (mapped)
    std::vector<float> m_frames;   // scratch: the block's frames, mapped
};
