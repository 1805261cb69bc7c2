#pragma once

#include <QByteArray>

// Test tones: made as S16LE mono, and measured in captured S16LE (mono, or
// interleaved channels of which the first is measured).
namespace tone {

QByteArray sine(double frequency, double level, int rate, int ms);

struct Measure {
    double frequency = 0; // from the median period between rising zero crossings
    double level = 0;     // RMS relative to full scale
    int frames = 0;       // of the part measured
};

// Measures the parts of the samples where sound is: the 10 ms blocks in which
// some frame's absolute value exceeds `threshold` of full scale.
Measure measure(const QByteArray &samples, int rate, int channels = 1, double threshold = 0.05);

// The power of `frequency` (Goertzel) relative to the whole signal's, 0..1.
double share(const QByteArray &samples, int rate, double frequency, int channels = 1);

} // namespace tone
