#include "tone.h"

#include <QtEndian>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace tone {

namespace {

std::vector<double> firstChannel(const QByteArray &samples, int channels)
{
    const int frames = samples.size() / (2 * channels);
    std::vector<double> out(static_cast<size_t>(frames));
    const auto *p = reinterpret_cast<const uchar *>(samples.constData());
    for (int i = 0; i < frames; ++i)
        out[size_t(i)] = qint16(qFromLittleEndian<quint16>(p + 2 * channels * i)) / 32768.0;
    return out;
}

// The part where sound is.
std::vector<double> loudPart(const std::vector<double> &all, double threshold)
{
    size_t first = 0, end = 0; // end: one past the last loud frame; 0 when none
    for (size_t i = 0; i < all.size(); ++i) {
        if (std::abs(all[i]) > threshold) {
            if (end == 0)
                first = i;
            end = i + 1;
        }
    }
    return std::vector<double>(all.begin() + long(first), all.begin() + long(end));
}

} // namespace

QByteArray sine(double frequency, double level, int rate, int ms)
{
    const int frames = int(qint64(rate) * ms / 1000);
    QByteArray out(frames * 2, Qt::Uninitialized);
    auto *p = reinterpret_cast<uchar *>(out.data());
    for (int i = 0; i < frames; ++i)
        qToLittleEndian(quint16(qint16(std::lround(level * 32767 * std::sin(2 * M_PI * frequency * i / rate)))),
                        p + 2 * i);
    return out;
}

Measure measure(const QByteArray &samples, int rate, int channels, double threshold)
{
    const std::vector<double> part = loudPart(firstChannel(samples, channels), threshold);
    Measure m;
    m.frames = int(part.size());
    if (part.size() < 2)
        return m;
    double sum = 0;
    int crossings = 0;
    for (size_t i = 0; i < part.size(); ++i) {
        sum += part[i] * part[i];
        if (i > 0 && part[i - 1] < 0 && part[i] >= 0)
            ++crossings;
    }
    m.level = std::sqrt(sum / double(part.size()));
    m.frequency = crossings * double(rate) / double(part.size());
    return m;
}

double share(const QByteArray &samples, int rate, double frequency, int channels)
{
    const std::vector<double> x = firstChannel(samples, channels);
    if (x.empty())
        return 0;
    const double w = 2 * M_PI * frequency / rate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (double v : x) {
        const double s0 = v + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += v * v;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // A pure sine of N samples gives power N^2 A^2 / 4 and energy N A^2 / 2.
    return energy > 0 ? power / (energy * double(x.size()) / 2) : 0;
}

} // namespace tone
