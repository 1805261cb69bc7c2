#include "tone.h"

#include <QtEndian>

#include <algorithm>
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

// Where the sign goes from negative to non-negative, to a fraction of a frame.
double risingCrossing(const std::vector<double> &x, size_t i)
{
    return double(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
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
    const std::vector<double> x = firstChannel(samples, channels);
    // Only 10 ms blocks with sound count, and the pitch is the median of the
    // periods: the gaps a loaded machine leaves in a played stream lower
    // neither the level nor the frequency.
    const size_t block = size_t(std::max(1, rate / 100));
    std::vector<char> loud(x.size(), 0);
    double sum = 0;
    Measure m;
    for (size_t from = 0; from < x.size(); from += block) {
        const size_t to = std::min(x.size(), from + block);
        double peak = 0;
        for (size_t i = from; i < to; ++i)
            peak = std::max(peak, std::abs(x[i]));
        if (peak <= threshold)
            continue;
        for (size_t i = from; i < to; ++i) {
            loud[i] = 1;
            sum += x[i] * x[i];
        }
        m.frames += int(to - from);
    }
    if (m.frames < 2)
        return m;
    m.level = std::sqrt(sum / m.frames);

    std::vector<double> periods;
    double last = -1;
    for (size_t i = 1; i < x.size(); ++i) {
        if (!loud[i] || !loud[i - 1]) {
            last = -1;
            continue;
        }
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double at = risingCrossing(x, i);
            if (last >= 0)
                periods.push_back(at - last);
            last = at;
        }
    }
    if (periods.empty())
        return m;
    std::nth_element(periods.begin(), periods.begin() + long(periods.size() / 2), periods.end());
    m.frequency = rate / periods[periods.size() / 2];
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
