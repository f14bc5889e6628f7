// Prints every reading libebur128 gives on a table of signals, each double as its exact bits
// (hexadecimal floating point). Built twice: against the libebur128 quorlen-meter is built with
// (Debian's source with the project's patches) and against Debian's own build of the library.
// The test `ebur128_patched_build_matches_debian` runs both and compares what they print, so a
// patch that changed any result by a single bit fails it.
//
// The cases reach every path the patches touch: two used channels side by side (filtered and
// summed as a pair), a channel left alone (mono, the odd one of three, neighbours of an unused
// channel), pairs whose channels are weighted differently, the wrap of the library's ring of
// samples, each sample type, the histogram and the list of blocks, rates from 3.5 to 96 kHz, and
// a decay into denormal numbers.
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

struct Case
{
    const char* name;
    unsigned long rate;
    std::vector<int> channels; // a map of EBUR128_* values, one per channel
    int mode;
    double seconds;
};

// The true peak's interpolator is untouched by the patches and costly, so one case keeps it. Every
// case runs twice: with the histogram, and with the list of blocks, where the integrated loudness
// and the range depend on each block's exact energy rather than on the bin it falls in.
constexpr int allModes = EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_M | EBUR128_MODE_S
                       | EBUR128_MODE_SAMPLE_PEAK;

// Noise whose level wanders over tens of decibels, each channel at its own, long enough for the
// library's 3 s ring of samples to wrap more than once while it plays; then a loud burst and four
// seconds of silence, through which the filters decay into denormal numbers.
double sampleAt (std::mt19937& random, size_t frame, size_t channel, unsigned long rate, double seconds)
{
    const auto t = (double) frame / (double) rate;

    if (t >= seconds - 4.0)
        return 0.0;

    if (t >= seconds - 4.5)
        return std::sin (2.0 * M_PI * 997.0 * t) * 0.99;

    std::uniform_real_distribution<double> uniform (-1.0, 1.0);
    const auto level = 0.5 + 0.45 * std::sin (2.0 * M_PI * t / (7.0 + 3.0 * (double) channel));
    return uniform (random) * level * level;
}

template <typename Sample>
Sample toSample (double x)
{
    if constexpr (std::is_same_v<Sample, short>)
        return (Sample) std::lround (x * 32767.0);
    else if constexpr (std::is_same_v<Sample, int>)
        return (Sample) std::llround (x * 2147483647.0);
    else
        return (Sample) x;
}

int add (ebur128_state* state, const short* frames, size_t count)  { return ebur128_add_frames_short (state, frames, count); }
int add (ebur128_state* state, const int* frames, size_t count)    { return ebur128_add_frames_int (state, frames, count); }
int add (ebur128_state* state, const float* frames, size_t count)  { return ebur128_add_frames_float (state, frames, count); }
int add (ebur128_state* state, const double* frames, size_t count) { return ebur128_add_frames_double (state, frames, count); }

// Takes the reading first: a function's arguments are evaluated in no fixed order.
template <typename Read>
void print (const char* what, Read read)
{
    double value = 0.0;
    const int status = read (&value);

    if (status == EBUR128_SUCCESS)
        std::printf (" %s=%a", what, value);
    else
        std::printf (" %s=error%d", what, status);
}

template <typename Sample>
void run (const Case& c, const char* type)
{
    const auto channels = c.channels.size();
    ebur128_state* state = ebur128_init ((unsigned int) channels, c.rate, c.mode);

    if (state == nullptr)
    {
        std::printf ("%s %s: no state\n", c.name, type);
        return;
    }

    for (size_t i = 0; i < channels; ++i)
        ebur128_set_channel (state, (unsigned int) i, c.channels[i]);

    std::mt19937 random (12345);
    const auto total = (size_t) (c.seconds * (double) c.rate);
    // Uneven pieces, so that 100 ms steps and the ring's end fall inside them and between them.
    const size_t pieces[] = { 1, 4799, 4800, 4800, 12345, 37, 48000, 2205, 4800, 60003 };
    std::vector<Sample> block;
    size_t frame = 0;

    for (size_t n = 0; frame < total; ++n)
    {
        const auto count = std::min (pieces[n % std::size (pieces)], total - frame);
        block.resize (count * channels);

        for (size_t i = 0; i < count; ++i)
            for (size_t ch = 0; ch < channels; ++ch)
                block[i * channels + ch] = toSample<Sample> (sampleAt (random, frame + i, ch, c.rate, c.seconds));

        std::printf ("%s %s %zu: add=%d", c.name, type, frame, add (state, block.data(), count));
        frame += count;

        print ("M", [&] (double* v) { return ebur128_loudness_momentary (state, v); });
        print ("S", [&] (double* v) { return ebur128_loudness_shortterm (state, v); });
        print ("W100", [&] (double* v) { return ebur128_loudness_window (state, 100, v); });
        print ("W1700", [&] (double* v) { return ebur128_loudness_window (state, 1700, v); });

        for (unsigned int ch = 0; ch < channels; ++ch)
        {
            print ("prevSample", [&] (double* v) { return ebur128_prev_sample_peak (state, ch, v); });
            print ("prevTrue", [&] (double* v) { return ebur128_prev_true_peak (state, ch, v); });
        }

        std::printf ("\n");
    }

    std::printf ("%s %s end:", c.name, type);
    print ("I", [&] (double* v) { return ebur128_loudness_global (state, v); });
    print ("LRA", [&] (double* v) { return ebur128_loudness_range (state, v); });
    print ("threshold", [&] (double* v) { return ebur128_relative_threshold (state, v); });

    for (unsigned int ch = 0; ch < channels; ++ch)
    {
        print ("sample", [&] (double* v) { return ebur128_sample_peak (state, ch, v); });
        print ("true", [&] (double* v) { return ebur128_true_peak (state, ch, v); });
    }

    std::printf ("\n");
    ebur128_destroy (&state);
}

} // namespace

int main()
{
    const Case cases[] = {
        { "stereo-48k", 48000, { EBUR128_LEFT, EBUR128_RIGHT }, allModes | EBUR128_MODE_TRUE_PEAK, 16.0 },
        { "stereo-44k1", 44100, { EBUR128_LEFT, EBUR128_RIGHT }, allModes, 12.0 },
        { "stereo-96k", 96000, { EBUR128_LEFT, EBUR128_RIGHT }, allModes, 12.0 },
        { "stereo-3k5", 3500, { EBUR128_LEFT, EBUR128_RIGHT }, allModes, 12.0 },
        { "mono", 48000, { EBUR128_CENTER }, allModes, 12.0 },
        { "three", 48000, { EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER }, allModes, 12.0 },
        { "gap", 48000, { EBUR128_LEFT, EBUR128_UNUSED, EBUR128_RIGHT }, allModes, 12.0 },
        { "leading-unused", 48000, { EBUR128_UNUSED, EBUR128_LEFT, EBUR128_RIGHT }, allModes, 12.0 },
        { "five", 48000, { EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND },
          allModes, 12.0 },
        { "dual-mono", 48000, { EBUR128_DUAL_MONO }, allModes, 12.0 },
        { "momentary-only", 48000, { EBUR128_LEFT, EBUR128_RIGHT }, EBUR128_MODE_M, 12.0 },
    };

    for (auto c : cases)
    {
        for (const auto mode : { c.mode | EBUR128_MODE_HISTOGRAM, c.mode })
        {
            c.mode = mode;
            const auto blocks = (mode & EBUR128_MODE_HISTOGRAM) == 0;
            run<float> (c, blocks ? "float blocks" : "float");

            if (std::string (c.name) == "stereo-48k" || std::string (c.name) == "five")
            {
                run<short> (c, blocks ? "short blocks" : "short");
                run<int> (c, blocks ? "int blocks" : "int");
                run<double> (c, blocks ? "double blocks" : "double");
            }
        }
    }

    return 0;
}
