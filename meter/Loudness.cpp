#include "Loudness.h"

#include <cmath>
#include <utility>

namespace quorlen::meter
{

namespace
{
// Histogram mode: the gated integral and the range come from fixed bins of 0.1 LU instead of a
// list of every 400 ms and 3 s block, which would grow with the file.
constexpr int loudnessMode = EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_S | EBUR128_MODE_TRUE_PEAK
                              | EBUR128_MODE_HISTOGRAM;

/** One of libebur128's readings; its silence (-HUGE_VAL) and its errors both read as minus infinity. */
double readOrMinusInfinity (int (*reading) (ebur128_state*, double*), ebur128_state* state) noexcept
{
    double value = 0.0;
    const auto status = reading (state, &value);
    return status == EBUR128_SUCCESS && std::isfinite (value) ? value : LoudnessFacts::minusInfinity;
}
} // namespace

LoudnessMeter::LoudnessMeter (double sampleRate, int channelsToCount)
    : channels (juce::jlimit (1, 2, channelsToCount)),
      step (juce::jmax (1, (int) std::lround (sampleRate / 10.0)))
{
    state = ebur128_init ((unsigned int) channels, (unsigned long) std::lround (sampleRate), loudnessMode);

    if (state == nullptr)
    {
        whyNot = "libebur128 cannot measure at " + juce::String (sampleRate, 0) + " Hz";
        return;
    }

    // A mono file counts once, as BS.1770 weighs a single channel, not as the two inputs it feeds.
    if (channels == 1)
        ebur128_set_channel (state, 0, EBUR128_CENTER);

    interleaved.resize ((size_t) (step * channels));
}

LoudnessMeter::~LoudnessMeter()
{
    if (state != nullptr)
        ebur128_destroy (&state);
}

void LoudnessMeter::add (const float* const* block, int numSamples)
{
    if (state == nullptr)
        return;

    for (int i = 0; i < numSamples;)
    {
        const auto count = juce::jmin (numSamples - i, step - pending);

        for (int channel = 0; channel < channels; ++channel)
        {
            const auto* from = block[channel] + i;
            auto* to = interleaved.data() + pending * channels + channel;

            for (int k = 0; k < count; ++k, to += channels)
                *to = std::isfinite (from[k]) ? from[k] : 0.0f;
        }

        pending += count;
        i += count;

        if (pending == step)
            flush();
    }
}

void LoudnessMeter::flush()
{
    if (pending == 0)
        return;

    ebur128_add_frames_float (state, interleaved.data(), (size_t) pending);
    pending = 0;

    for (int channel = 0; channel < channels; ++channel)
    {
        double peak = 0.0;

        if (ebur128_prev_true_peak (state, (unsigned int) channel, &peak) == EBUR128_SUCCESS)
            rowTruePeak[(size_t) channel] = juce::jmax (rowTruePeak[(size_t) channel], peak);
    }

    readMaximums();
}

void LoudnessMeter::readMaximums()
{
    maxMomentary = juce::jmax (maxMomentary, readOrMinusInfinity (ebur128_loudness_momentary, state));
    maxShortTerm = juce::jmax (maxShortTerm, readOrMinusInfinity (ebur128_loudness_shortterm, state));
}

RowLoudness LoudnessMeter::takeRow()
{
    RowLoudness row;

    if (state == nullptr)
        return row;

    // A row's end need not fall on a 100 ms step: what is pending is added so the row reads up
    // to its last sample. The maximums may then see a window between steps too, which can only
    // find a louder one, never miss one.
    flush();

    row.momentary = readOrMinusInfinity (ebur128_loudness_momentary, state);
    row.shortTerm = readOrMinusInfinity (ebur128_loudness_shortterm, state);
    row.integratedSoFar = readOrMinusInfinity (ebur128_loudness_global, state);
    row.truePeak = std::exchange (rowTruePeak, {});

    if (channels == 1)
        row.truePeak[1] = row.truePeak[0];

    return row;
}

LoudnessFacts LoudnessMeter::getFacts()
{
    LoudnessFacts facts;
    facts.channelsCounted = channels;

    if (state == nullptr)
    {
        facts.whyNot = whyNot;
        return facts;
    }

    flush();
    facts.measured = true;

    double value = 0.0;
    facts.integrated = readOrMinusInfinity (ebur128_loudness_global, state);
    facts.range = ebur128_loudness_range (state, &value) == EBUR128_SUCCESS && std::isfinite (value) ? value : 0.0;
    facts.maxMomentary = maxMomentary;
    facts.maxShortTerm = maxShortTerm;

    for (int channel = 0; channel < channels; ++channel)
        if (ebur128_true_peak (state, (unsigned int) channel, &value) == EBUR128_SUCCESS)
            facts.truePeak[(size_t) channel] = value;

    if (channels == 1)
        facts.truePeak[1] = facts.truePeak[0];

    return facts;
}

} // namespace quorlen::meter
