#include "Loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorlen::meter
{

namespace
{
// Not the histogram mode: its bins of 0.1 LU put a 1 kHz line-up tone at -23 dBFS at -22.9 LUFS
// at 48 kHz and -23.1 at 96 kHz. The list of every 400 ms block (one each 100 ms above -70 LUFS)
// and every 3 s block (one each second) costs 16 bytes of data and the allocator's overhead per
// block, about 1.3 MB an hour of audio, and gives the gated integral and the range exactly. The
// true peak is measured apart, a state per channel (see TruePeakChannel).
constexpr int loudnessMode = EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_S;

struct StateDeleter
{
    void operator() (ebur128_state* state) const noexcept  { ebur128_destroy (&state); }
};

using State = std::unique_ptr<ebur128_state, StateDeleter>;

/** One of libebur128's readings; its silence (-HUGE_VAL) and its errors both read as minus infinity. */
double readOrMinusInfinity (int (*reading) (ebur128_state*, double*), ebur128_state* state) noexcept
{
    double value = 0.0;
    const auto status = reading (state, &value);
    return status == EBUR128_SUCCESS && std::isfinite (value) ? value : LoudnessFacts::minusInfinity;
}

/** A loudness reading back to the mean square it came from; 0 for minus infinity. The same
    conversion on both sides of every comparison below, so only its monotony matters. */
double meanSquareOf (double lufs) noexcept
{
    return std::pow (10.0, (lufs + 0.691) / 10.0);
}

/** Relative room left for rounding wherever a bound decides that libebur128 need not be asked:
    its double sums of a 3 s window of squares and our conversions are far closer than this. */
constexpr double roundingRoom = 1.0e-6;

//==============================================================================
/** Copies of the blocks added, in a fixed ring of stretches that each reader goes through in
    turn. The writer waits when the slowest reader is a whole ring behind, so memory stays flat
    however long the file, and nothing is copied more than once whatever the number of readers.
    A row's end travels with the stretch that ends it, so the writer never waits for a row. */
class StretchRing
{
public:
    static constexpr int stretchLength = 8192;

    struct Stretch
    {
        // Interleaved, as libebur128 takes them: the loudness, the slowest reader, adds them
        // where they lie, and each true peak gathers its channel as it copies anyway.
        std::vector<float> frames;
        int channels = 0;
        int numSamples = 0;                  // frames, each of every channel
        std::vector<float> peak;             // largest magnitude in each channel
        bool endsRow = false;
        juce::int64 firstFrame = 0;          // of the input, counted from 0

        const float* frame (int index) const noexcept  { return frames.data() + (size_t) (index * channels); }
    };

    StretchRing (int numChannels, int numReaders)
        : channels (numChannels), finished ((size_t) numReaders, 0)
    {
        for (auto& stretch : stretches)
        {
            stretch.frames.resize ((size_t) (channels * stretchLength));
            stretch.peak.resize ((size_t) channels);
            stretch.channels = channels;
        }
    }

    /** Copies a block, non-finite samples as 0, and hands each filled stretch to the readers. */
    void write (const float* const* block, int numSamples)
    {
        for (int done = 0; done < numSamples;)
        {
            auto& stretch = stretchToWrite();
            const auto count = juce::jmin (numSamples - done, stretchLength - stretch.numSamples);

            switch (channels)
            {
                case 1:  interleave<1> (block, done, count, stretch); break;
                case 2:  interleave<2> (block, done, count, stretch); break;
                case 6:  interleave<6> (block, done, count, stretch); break;
                case 8:  interleave<8> (block, done, count, stretch); break;
                default: interleave<0> (block, done, count, stretch); break;
            }

            stretch.numSamples += count;
            framesWritten += count;
            done += count;

            if (stretch.numSamples == stretchLength)
                publish();
        }
    }

    /** Hands the stretch being written to the readers, full or not. */
    void publish()
    {
        if (writing && stretches[slotOf (published)].numSamples > 0)
            handOver();
    }

    /** Hands the stretch being written to the readers as the last of a row, even if empty. */
    void endRow()
    {
        stretchToWrite().endsRow = true;
        handOver();
    }

    /** Waits until every reader has finished every stretch published. */
    void waitUntilRead()
    {
        std::unique_lock lock (mutex);
        waitForReaders (lock, published);
    }

    /** The next stretch for a reader, waiting for one; null once the ring is closed. */
    const Stretch* next (int reader)
    {
        std::unique_lock lock (mutex);
        stretchPublished.wait (lock, [this, reader] { return closed || finished[(size_t) reader] < published; });
        return closed ? nullptr : &stretches[slotOf (finished[(size_t) reader])];
    }

    void finish (int reader)
    {
        bool writerCanGoOn = false;

        {
            const std::scoped_lock lock (mutex);
            ++finished[(size_t) reader];
            writerCanGoOn = writerWaitsFor >= 0 && slowestReader() >= writerWaitsFor;
        }

        // Only then: a wake for every stretch would cost the slowest reader a system call each.
        if (writerCanGoOn)
            stretchFinished.notify_one();
    }

    /** Readers stop at their next stretch, whatever is left unread. */
    void close()
    {
        {
            const std::scoped_lock lock (mutex);
            closed = true;
        }

        stretchPublished.notify_all();
    }

private:
    // 2.7 s of 48 kHz audio in all, 1 MB in stereo, 3 MB in 5.1: enough slack that a reader the scheduler
    // leaves waiting on a busy machine seldom holds up the writer.
    static constexpr int numStretches = 16;

    static size_t slotOf (juce::int64 sequence) noexcept  { return (size_t) (sequence % numStretches); }

    /** The channel count fixed at compile time for the common layouts, so the compiler
        vectorises the strided stores; 0 takes it from the stretch. */
    template <int fixedChannels>
    static void interleave (const float* const* block, int from, int count, Stretch& stretch) noexcept
    {
        const auto numChannels = fixedChannels > 0 ? fixedChannels : stretch.channels;
        auto* frames = stretch.frames.data() + (size_t) (stretch.numSamples * numChannels);

        for (int c = 0; c < numChannels; ++c)
        {
            const auto* in = block[c] + from;
            auto peak = stretch.peak[(size_t) c];

            for (int i = 0; i < count; ++i)
            {
                const auto sample = std::isfinite (in[i]) ? in[i] : 0.0f;
                frames[i * numChannels + c] = sample;
                peak = juce::jmax (peak, std::abs (sample));
            }

            stretch.peak[(size_t) c] = peak;
        }
    }

    juce::int64 slowestReader() const noexcept  { return *std::min_element (finished.begin(), finished.end()); }

    /** The writer's wait, under the lock, until every reader has finished `target` stretches. */
    void waitForReaders (std::unique_lock<std::mutex>& lock, juce::int64 target)
    {
        writerWaitsFor = target;
        stretchFinished.wait (lock, [this, target] { return slowestReader() >= target; });
        writerWaitsFor = -1;
    }

    void handOver()
    {
        {
            const std::scoped_lock lock (mutex);
            ++published;
            writing = false;
        }

        stretchPublished.notify_all();
    }

    Stretch& stretchToWrite()
    {
        auto& stretch = stretches[slotOf (published)];

        if (! writing)
        {
            // Its slot last held the stretch a ring earlier, which every reader must have finished.
            // Once full, it waits for half the ring, so the readers wake it once in many stretches.
            std::unique_lock lock (mutex);

            if (published - slowestReader() >= numStretches)
                waitForReaders (lock, published - numStretches / 2);
            stretch.numSamples = 0;
            std::fill (stretch.peak.begin(), stretch.peak.end(), 0.0f);
            stretch.endsRow = false;
            stretch.firstFrame = framesWritten;
            writing = true;
        }

        return stretch;
    }

    const int channels;
    std::array<Stretch, numStretches> stretches;
    std::vector<juce::int64> finished;       // stretches each reader is done with
    juce::int64 published = 0;               // written only under the mutex, by the writer
    juce::int64 framesWritten = 0;           // by the writer alone
    juce::int64 writerWaitsFor = -1;         // the stretches every reader must finish first; -1: not waiting
    bool writing = false, closed = false;
    std::mutex mutex;
    std::condition_variable stretchPublished, stretchFinished;
};

//==============================================================================
/** The loudness state, with the largest momentary and short-term loudness and where each was
    read, and each row's readings.

    The maximums are libebur128's readings every `reading` frames (1 ms at 48 and 96 kHz, 10 ms
    at 44.1 kHz: the shortest whole number of milliseconds whose frames divide both windows, see
    below), at each row's end and at the end of the file, so no row can read above them, and a
    400 ms burst anywhere in the file reads within 0.011 dB (1 ms) or 0.11 dB (10 ms) of its own
    level, a 3 s one within 0.0015 or 0.015 dB. Whole-millisecond rows at those rates end on
    readings already taken, so asking for rows changes nothing.

    libebur128 sums the squares of the whole window again at each momentary (400 ms) and
    short-term (3 s) reading, far too much to ask every millisecond. So each reading's own
    energy is read (libebur128's window of exactly its frames, which costs only those), running
    sums of them bound each window's energy from above, and a window is read only when that bound
    exceeds the largest so far by more than a part in 10^9 (4.3e-9 dB): on a steady tone, whose
    every window is equal but for rounding, it is read once, not every millisecond. A maximum
    is therefore libebur128's reading and may fall short of the largest reading by at most that. */
class LoudnessSteps
{
public:
    explicit LoudnessSteps (State s)
        : state (std::move (s)),
          // libebur128's own 100 ms, rounded as it rounds it: its momentary and short-term
          // windows are exactly 4 and 30 of these, and a gating block joins its list at the end
          // of each.
          step ((int) ((state->samplerate + 5) / 10)),
          readingMs (readingMillisecondsFor (state->samplerate, step)),
          reading (readingMs > 0 ? (int) (state->samplerate * (unsigned long) readingMs / 1000) : step),
          momentary (ebur128_loudness_momentary, 4 * step, 4 * step / reading),
          shortTerm (ebur128_loudness_shortterm, 30 * step, 30 * step / reading),
          sums ((size_t) shortTerm.readings + 1)
    {
    }

    void add (const StretchRing::Stretch& stretch)
    {
        for (int i = 0; i < stretch.numSamples;)
        {
            const auto count = juce::jmin (stretch.numSamples - i, reading - pending);
            ebur128_add_frames_float (state.get(), stretch.frame (i), (size_t) count);
            pending += count;
            framesAdded += count;
            i += count;

            if (pending == reading)
                endReading();
        }
    }

    /** The file's end: both windows are read there, whatever is pending. */
    void finish()
    {
        for (auto* window : { &momentary, &shortTerm })
        {
            if (readingsEnded < window->readings)
                readFilled (*window);
            else
                window->read (state.get(), framesAdded);
        }
    }

    /** Keeps the readings for the row that ends at the last sample added. */
    void endRow()
    {
        RowLoudness row;
        row.momentary = momentary.read (state.get(), framesAdded);
        row.shortTerm = shortTerm.read (state.get(), framesAdded);
        row.integratedSoFar = integratedSoFar();
        rows.push_back (row);
    }

    /** The rows ended so far, without their true peaks; the next are a new list. */
    std::vector<RowLoudness> takeRows()  { return std::exchange (rows, {}); }

    double getMaxMomentary() const noexcept  { return momentary.maximum; }
    double getMaxShortTerm() const noexcept  { return shortTerm.maximum; }
    juce::int64 getMaxMomentaryAt() const noexcept  { return momentary.maximumAt; }
    juce::int64 getMaxShortTermAt() const noexcept  { return shortTerm.maximumAt; }

    ebur128_state* get() const noexcept  { return state.get(); }

private:
    /** The shortest whole number of milliseconds whose frames are exactly what
        ebur128_loudness_window reads for it and divide 100 ms, so each window is a whole number
        of readings and the bound is tight; 0 where there is none below 100 ms. */
    static int readingMillisecondsFor (unsigned long rate, int step)
    {
        for (unsigned long ms = 1; ms < 100; ++ms)
            if ((rate * ms) % 1000 == 0 && step % (int) (rate * ms / 1000) == 0)
                return (int) ms;

        return 0;
    }

    /** libebur128 walks its whole list of blocks for the gated integral, so rows finer than its
        100 ms blocks would make an hour quadratic. A block joins the list only at the end of one
        of its 100 ms, so the reading changes only when one has passed since it was last taken. */
    double integratedSoFar()
    {
        if (const auto steps = framesAdded / step; steps != stepsAtIntegrated)
        {
            integrated = readOrMinusInfinity (ebur128_loudness_global, state.get());
            stepsAtIntegrated = steps;
        }

        return integrated;
    }

    /** One of the sliding windows, its latest reading and its largest. */
    struct Window
    {
        Window (int (*r) (ebur128_state*, double*), int frames, int numReadings)
            : readingOf (r), windowFrames (frames), readings (numReadings) {}

        double read (ebur128_state* s, juce::int64 at)
        {
            if (at != lastAt)
            {
                last = readOrMinusInfinity (readingOf, s);
                lastAt = at;

                if (last > maximum)
                {
                    maximum = last;
                    maximumAt = at;
                }
            }

            return last;
        }

        int (*const readingOf) (ebur128_state*, double*);
        const int windowFrames;     // libebur128 sums this many frames' energy and divides by it
        const int readings;         // of `reading` frames each, exactly the window
        double last = LoudnessFacts::minusInfinity, maximum = LoudnessFacts::minusInfinity;
        juce::int64 lastAt = -1, maximumAt = -1;
    };

    /** A sum kept with its rounding error (Knuth's two-sum), so the difference of two of them is
        the energy between them to within a few units of its own last place, however loud the
        file was before: a plain running sum would keep the rounding of a loud passage. */
    struct CompensatedSum
    {
        double high = 0.0, low = 0.0;

        CompensatedSum plus (double x) const noexcept
        {
            const auto s = high + x;
            const auto v = s - high;
            const auto error = (high - (s - v)) + (x - v);
            return { s, low + error };
        }

        double minus (const CompensatedSum& other) const noexcept
        {
            return (high - other.high) + (low - other.low);
        }
    };

    void endReading()
    {
        pending = 0;
        ++readingsEnded;
        const auto slot = [this] (juce::int64 index) -> CompensatedSum& { return sums[(size_t) (index % (juce::int64) sums.size())]; };
        slot (readingsEnded) = slot (readingsEnded - 1).plus (energyOfLastReading());

        for (auto* window : { &momentary, &shortTerm })
        {
            // Until a window is full nothing leaves it, and libebur128 sums its squares over a
            // buffer that starts as zeros, so its reading can only grow (rounding is monotonic):
            // the largest reading of the filling window is the one it gives when full. Read every
            // millisecond before then, the 3 s window alone would cost a fifth of a second a file.
            if (readingsEnded < window->readings)
                continue;

            if (readingsEnded == window->readings)
            {
                readFilled (*window);
                continue;
            }

            const auto since = readingsEnded - window->readings;
            const auto bound = slot (readingsEnded).minus (slot (since)) / window->windowFrames;

            if (bound * (1.0 + boundRoom) > meanSquareOf (window->maximum) * (1.0 + maximumRoom))
                window->read (state.get(), framesAdded);
        }
    }

    /** Reads a window that has been filling since the start, and is full now or ends with the
        file: its largest reading so far, since the filling window's reading only grows. It was
        first reached where the energy so far first came within the bound's rounding of all of
        it; what followed added nothing (silence) or nothing that shows. */
    void readFilled (Window& window)
    {
        const double earlierMaximum = window.maximum;
        const juce::int64 earlierAt = window.maximumAt;
        window.read (state.get(), framesAdded);

        if (! std::isfinite (window.maximum) || window.maximum < earlierMaximum)
            return;

        const auto energySoFar = [this] (juce::int64 k) { const auto& sum = sums[(size_t) k]; return sum.high + sum.low; };
        const auto all = energySoFar (readingsEnded);

        for (juce::int64 k = 1; k <= readingsEnded; ++k)
        {
            if (energySoFar (k) >= all * (1.0 - maximumRoom))
            {
                window.maximumAt = k * reading;
                break;
            }
        }

        if (juce::exactlyEqual (window.maximum, earlierMaximum) && earlierAt >= 0)
            window.maximumAt = juce::jmin (window.maximumAt, earlierAt);
    }

    /** The sum of squares of the reading just ended, weighted as libebur128 weighs the channels;
        where its frames are no window libebur128 reads, the momentary one's, which covers them. */
    double energyOfLastReading()
    {
        double lufs = LoudnessFacts::minusInfinity;

        if (readingMs > 0 && ebur128_loudness_window (state.get(), (unsigned long) readingMs, &lufs) == EBUR128_SUCCESS)
            return meanSquareOf (lufs) * reading;

        return meanSquareOf (readOrMinusInfinity (ebur128_loudness_momentary, state.get())) * momentary.windowFrames;
    }

    // The bound's own rounding: libebur128's loudness back to energy, and the compensated sums,
    // are within a few parts in 10^15. A window whose bound is within `maximumRoom` of the largest
    // could only raise it by that much, and is not read.
    static constexpr double boundRoom = 1.0e-12, maximumRoom = 1.0e-9;

    State state;
    const int step, readingMs, reading;
    Window momentary, shortTerm;
    std::vector<CompensatedSum> sums;      // of every reading's energy up to each, the latest 3 s
    int pending = 0;                       // frames added since the last reading ended
    juce::int64 framesAdded = 0, readingsEnded = 0, stepsAtIntegrated = -1;
    double integrated = LoudnessFacts::minusInfinity;
    std::vector<RowLoudness> rows;
};

//==============================================================================
/** How far back libebur128's true-peak interpolator looks and how much it can gain, found
    through its own interface, so the skipping below holds for the library as installed. */
struct InterpolatorReach
{
    int span = 0;                                                // earlier samples an output depends on
    double gain = std::numeric_limits<double>::infinity();       // never skip, until measured
    double dcGain = std::numeric_limits<double>::infinity();     // of the phase that passes a constant most
    int delay = 0;                                               // samples from an input to the output it peaks in

    /** A unit impulse, a frame per call: each call's reading is the largest magnitude among the
        oversampled outputs of one tap, so their sum bounds the gain of every phase of the filter,
        which is linear. The impulse frame's own reading is its sample peak, 1, at least its tap.
        A response still running after `longest` frames leaves the gain infinite: nothing skipped.
        That sum adds the largest coefficient of each tap over all phases (3.5 at 48 kHz, where
        no phase exceeds 1.86), so where the span is short enough the exact largest is searched
        for as well. */
    static InterpolatorReach measure (unsigned long rate)
    {
        constexpr int longest = 1024;
        InterpolatorReach reach;
        const State state (ebur128_init (1, rate, EBUR128_MODE_TRUE_PEAK));

        if (state == nullptr)
            return reach;

        ebur128_set_channel (state.get(), 0, EBUR128_UNUSED);
        double sum = 0.0, largestReading = 0.0;

        for (int frame = 0; frame < longest; ++frame)
        {
            const auto sample = frame == 0 ? 1.0f : 0.0f;
            ebur128_add_frames_float (state.get(), &sample, 1);
            double reading = 0.0;

            if (ebur128_prev_true_peak (state.get(), 0, &reading) != EBUR128_SUCCESS)
                return reach;

            sum += reading;

            if (reading > 0.0)
                reach.span = frame;

            // The impulse's own frame reads its sample peak, 1, as does the centre tap, which
            // passes it unchanged: the later of equal readings is the filter's delay.
            if (reading > 0.0 && reading >= largestReading)
            {
                largestReading = reading;
                reach.delay = frame;
            }
        }

        if (reach.span < longest - 1)
            reach.gain = sum * (1.0 + roundingRoom);

        if (reach.span < maxSpanSearched)
            reach.gain = juce::jmin (reach.gain, largestOutputFromUnitSamples (rate, reach.span) * (1.0 + roundingRoom));

        if (std::isfinite (reach.gain))
            reach.dcGain = largestOutputFromConstant (rate, reach.span) * (1.0 + roundingRoom);

        return reach;
    }

    /** Above every output the samples from `from` to `to` can give, `span` samples before the
        first output to the last: the samples' largest magnitude times the gain, or, tighter where
        the samples stay close to each other, as near a crest, their midpoint through the phase
        with the largest gain for a constant plus their distance from it through the gain. An
        output is each phase's coefficients times the samples, so it equals the midpoint times
        the phase's sum of coefficients plus the coefficients times each sample's distance from
        the midpoint, which is at most half the samples' range. */
    double bound (const float* from, const float* to) const noexcept
    {
        auto lowest = *from, highest = *from;

        for (auto* s = from; s < to; ++s)
        {
            lowest = juce::jmin (lowest, *s);
            highest = juce::jmax (highest, *s);
        }

        const auto largest = (double) juce::jmax (-lowest, highest);

        // Unmeasured, a gain is infinite, and infinity times a zero midpoint or range is no bound.
        if (! std::isfinite (dcGain))
            return gain * largest;

        const auto midpoint = 0.5 * ((double) lowest + (double) highest);
        const auto halfRange = 0.5 * ((double) highest - (double) lowest);
        return juce::jmin (gain * largest, dcGain * std::abs (midpoint) + gain * halfRange);
    }

private:
    // 2^span feeds: a few milliseconds at 44.1 and 48 kHz (span 11), where nearly every file is.
    static constexpr int maxSpanSearched = 16;

    /** The largest reading any samples within +-1 can give, over every sign pattern of the
        samples the interpolator spans: an output of a linear filter is largest in magnitude
        when each sample has the sign of its coefficient, so this is the largest sum of the
        magnitudes of one phase's coefficients, exactly. Negating a pattern negates the
        outputs, so the newest sample's sign is fixed. */
    static double largestOutputFromUnitSamples (unsigned long rate, int span)
    {
        const State state (ebur128_init (1, rate, EBUR128_MODE_TRUE_PEAK));

        if (state == nullptr)
            return std::numeric_limits<double>::infinity();

        ebur128_set_channel (state.get(), 0, EBUR128_UNUSED);

        // Zeros first, as many as the span, so no earlier pattern is left in the filter.
        const auto length = 2 * span + 1;
        std::vector<float> frames ((size_t) length, 0.0f);
        double largest = 0.0;

        for (juce::uint32 pattern = 0; pattern < (1u << span); ++pattern)
        {
            for (int k = 0; k < span; ++k)
                frames[(size_t) (span + k)] = ((pattern >> k) & 1) != 0 ? 1.0f : -1.0f;

            frames.back() = 1.0f;
            ebur128_add_frames_float (state.get(), frames.data(), (size_t) (length - 1));
            ebur128_add_frames_float (state.get(), &frames.back(), 1);
            double reading = 0.0;

            if (ebur128_prev_true_peak (state.get(), 0, &reading) != EBUR128_SUCCESS)
                return std::numeric_limits<double>::infinity();

            largest = juce::jmax (largest, reading);
        }

        return largest;
    }

    /** The reading for a constant 1 once the interpolator is full of it: each phase's sum of
        coefficients, the largest in magnitude, or the constant's own sample peak, 1, if every
        phase passes less. */
    static double largestOutputFromConstant (unsigned long rate, int span)
    {
        const State state (ebur128_init (1, rate, EBUR128_MODE_TRUE_PEAK));

        if (state == nullptr)
            return std::numeric_limits<double>::infinity();

        ebur128_set_channel (state.get(), 0, EBUR128_UNUSED);
        const std::vector<float> ones ((size_t) span + 1, 1.0f);
        ebur128_add_frames_float (state.get(), ones.data(), ones.size());
        ebur128_add_frames_float (state.get(), ones.data(), 1);
        double reading = 0.0;

        return ebur128_prev_true_peak (state.get(), 0, &reading) == EBUR128_SUCCESS ? reading
                                                                                   : std::numeric_limits<double>::infinity();
    }
};

/** The true peak of one channel, in a libebur128 state of its own, row by row.

    Its interpolator is a fixed filter, so its outputs have a bound in the samples they span
    (`InterpolatorReach::bound`). A stretch of `granule` samples whose bound cannot exceed the row's true
    peak so far (which starts at the row's sample peak, known stretch by stretch) cannot change
    it, so it is not fed. Before the next stretch that is, the `span` samples preceding it are fed
    in a call of their own whose reading is ignored, which leaves the filter exactly as feeding
    every sample would have. A row's true peak is then the same as libebur128's over every
    sample; the whole file's is the largest row's, never the state's own total, which would
    include those ignored calls. The channel is left out of the state's K-weighting, which the
    loudness state does. Where the file's maximum lies is kept as it rises (`locate`). */
class TruePeakChannel
{
public:
    // Both states are made here, on the thread that makes the meter, before its workers start:
    // ebur128_init writes libebur128's global constants, which other states read as they run.
    TruePeakChannel (unsigned long rate, const InterpolatorReach& r)
        : state (ebur128_init (1, rate, EBUR128_MODE_TRUE_PEAK)),
          locator (ebur128_init (1, rate, EBUR128_MODE_TRUE_PEAK)), reach (r),
          samples ((size_t) (reach.span + StretchRing::stretchLength), 0.0f)
    {
        for (auto* s : { state.get(), locator.get() })
            if (s != nullptr)
                ebur128_set_channel (s, 0, EBUR128_UNUSED);
    }

    void process (const StretchRing::Stretch& stretch, int channel)
    {
        // The samples keep the span before the stretch, zeros at first as in a new state.
        const auto numSamples = stretch.numSamples;

        const auto* from = stretch.frame (0) + channel;
        auto* to = samples.data() + reach.span;

        switch (stretch.channels)
        {
            case 1:  gather<1> (from, numSamples, to, 1); break;
            case 2:  gather<2> (from, numSamples, to, 2); break;
            case 6:  gather<6> (from, numSamples, to, 6); break;
            case 8:  gather<8> (from, numSamples, to, 8); break;
            default: gather<0> (from, numSamples, to, stretch.channels); break;
        }

        const auto stretchPeak = stretch.peak[(size_t) channel];
        const auto* x = samples.data() + reach.span;
        rowPeak = juce::jmax (rowPeak, (double) stretchPeak);
        stretchStart = stretch.firstFrame;
        int runStart = -1;

        // A sample peak that raises the file's maximum is where the maximum lies, unless an
        // output between the samples, fed below, rises above it.
        if ((double) stretchPeak > filePeak)
        {
            filePeak = (double) stretchPeak;
            filePeakFrame = stretchStart + (std::find_if (x, x + numSamples, [stretchPeak] (float sample)
                                                          { return juce::exactlyEqual (std::abs (sample), stretchPeak); }) - x);
        }

        for (int start = 0; start < numSamples; start += granule)
        {
            const auto end = juce::jmin (numSamples, start + granule);

            if (couldRaiseRowPeak (x + start - reach.span, x + end))
            {
                if (runStart < 0)
                    runStart = start;
            }
            else
            {
                if (runStart >= 0)
                    feed (x, runStart, start);

                runStart = -1;
                filterIsCurrent = false;
            }
        }

        if (runStart >= 0)
            feed (x, runStart, numSamples);

        std::copy (samples.begin() + numSamples, samples.begin() + numSamples + reach.span, samples.begin());
    }

    void endRow()
    {
        rowPeaks.push_back (rowPeak);
        peakOfRowsEnded = juce::jmax (peakOfRowsEnded, std::exchange (rowPeak, 0.0));
    }

    /** Each row's true peak, linear, since the last call. */
    std::vector<double> takeRowPeaks()  { return std::exchange (rowPeaks, {}); }

    /** Over every sample so far, a row's end or not. */
    double getPeakSoFar() const noexcept  { return juce::jmax (peakOfRowsEnded, rowPeak); }

    /** Where the file's true peak so far lies: the input frame whose interpolated outputs hold
        it, to within a frame, or -1 while the channel is silent. */
    juce::int64 getPeakFrame() const noexcept  { return filePeakFrame; }

private:
    static constexpr int granule = 16;

    /** One channel out of interleaved frames, the stride fixed for the common layouts so the
        loop is vectorised; 0 takes `channels`. */
    template <int fixedStride>
    static void gather (const float* from, int numFrames, float* to, int channels) noexcept
    {
        const auto stride = fixedStride > 0 ? fixedStride : channels;

        for (int i = 0; i < numFrames; ++i)
            to[i] = from[i * stride];
    }

    bool couldRaiseRowPeak (const float* from, const float* to) const noexcept
    {
        return reach.bound (from, to) > rowPeak;
    }

    void feed (const float* x, int start, int end)
    {
        if (state == nullptr)
            return;

        if (! filterIsCurrent)
            ebur128_add_frames_float (state.get(), x + start - reach.span, (size_t) reach.span);

        ebur128_add_frames_float (state.get(), x + start, (size_t) (end - start));
        filterIsCurrent = true;
        double peak = 0.0;

        if (ebur128_prev_true_peak (state.get(), 0, &peak) == EBUR128_SUCCESS)
        {
            rowPeak = juce::jmax (rowPeak, peak);

            if (peak > filePeak)
            {
                filePeak = peak;
                filePeakFrame = locate (x, start, end);
            }
        }
    }

    /** The frame of the largest output of a run fed, found by feeding the run again to a state
        of its own: a granule per call, then the granule that read the most a frame per call. Each
        call starts after the `span` frames before it, so each reads the outputs that feeding every
        sample gives. The maximum rises ever more seldom as a file goes on, so the cost is that of
        a few runs fed twice, nothing like a frame per call throughout. An output that peaks when
        a frame is fed lies `delay` frames back (the centre of the interpolator), within a frame. */
    juce::int64 locate (const float* x, int start, int end)
    {
        if (locator == nullptr)
            return stretchStart + start;

        const auto largestIn = [this, x] (int from, int to, int step)
        {
            ebur128_add_frames_float (locator.get(), x + from - reach.span, (size_t) reach.span);
            auto best = from;
            double largest = -1.0;

            for (auto at = from; at < to; at += step)
            {
                ebur128_add_frames_float (locator.get(), x + at, (size_t) juce::jmin (step, to - at));
                double reading = 0.0;

                if (ebur128_prev_true_peak (locator.get(), 0, &reading) == EBUR128_SUCCESS && reading > largest)
                {
                    largest = reading;
                    best = at;
                }
            }

            return best;
        };

        const auto granuleStart = largestIn (start, end, granule);
        const auto frame = largestIn (granuleStart, juce::jmin (end, granuleStart + granule), 1);
        return juce::jmax ((juce::int64) 0, stretchStart + frame - reach.delay);
    }

    State state, locator;                // the locator finds where the largest output of a run was
    const InterpolatorReach reach;
    std::vector<float> samples;
    bool filterIsCurrent = true;
    double rowPeak = 0.0, peakOfRowsEnded = 0.0;
    std::vector<double> rowPeaks;
    juce::int64 stretchStart = 0;        // the input frame of the stretch being processed
    double filePeak = 0.0;
    juce::int64 filePeakFrame = -1;
};
} // namespace

//==============================================================================
/** The ring, the loudness and true peaks behind it, and a thread for each: the loudness reads
    the ring as reader 0, the true peaks of every channel as reader 1. */
struct LoudnessMeter::Workers
{
    Workers (State loudnessState, int numChannels)
        : ring (numChannels, 2), loudness (std::move (loudnessState))
    {
        const auto rate = loudness.get()->samplerate;
        const auto reach = InterpolatorReach::measure (rate);

        for (int c = 0; c < numChannels; ++c)
            truePeaks.push_back (std::make_unique<TruePeakChannel> (rate, reach));

        threads.emplace_back ([this]
        {
            readRing (0, [this] (const StretchRing::Stretch& stretch)
            {
                loudness.add (stretch);

                if (stretch.endsRow)
                    loudness.endRow();
            });
        });

        // One thread for every channel's true peak: with the bounds, each skips nearly all of
        // its samples, and a thread each would mostly wake and sleep.
        threads.emplace_back ([this]
        {
            readRing (1, [this] (const StretchRing::Stretch& stretch)
            {
                for (size_t c = 0; c < truePeaks.size(); ++c)
                {
                    truePeaks[c]->process (stretch, (int) c);

                    if (stretch.endsRow)
                        truePeaks[c]->endRow();
                }
            });
        });
    }

    ~Workers()
    {
        ring.close();

        for (auto& thread : threads)
            thread.join();
    }

    /** After this, until the next `add`, the workers are idle and their state is the caller's. */
    void catchUp()
    {
        ring.publish();
        ring.waitUntilRead();
    }

    template <typename Work>
    void readRing (int reader, Work&& work)
    {
        while (const auto* stretch = ring.next (reader))
        {
            work (*stretch);
            ring.finish (reader);
        }
    }

    StretchRing ring;
    LoudnessSteps loudness;
    std::vector<std::unique_ptr<TruePeakChannel>> truePeaks;
    std::vector<std::thread> threads;     // last: they start once everything they use is made
};

//==============================================================================
namespace
{
std::vector<double> weightsFor (int channelsToCount)
{
    return std::vector<double> ((size_t) juce::jlimit (1, 2, channelsToCount), 1.0);
}
} // namespace

LoudnessMeter::LoudnessMeter (double sampleRate, int channelsToCount)
    : LoudnessMeter (sampleRate, weightsFor (channelsToCount))
{
}

LoudnessMeter::LoudnessMeter (double sampleRate, const std::vector<double>& channelWeights)
    : channels (juce::jmax (1, (int) channelWeights.size())),
      counted ((int) std::count_if (channelWeights.begin(), channelWeights.end(), [] (double w) { return w > 0.0; }))
{
    // libebur128 builds BS.1770's K-weighting for the rate by the bilinear transform. With the
    // corner of its high shelf at or above half the rate, the filter it builds is unstable and
    // reads thousands of LUFS, so such a rate is not measured at all.
    constexpr double shelfCornerHz = 1681.974450955533;
    const auto rate = (unsigned long) std::lround (sampleRate);

    if ((double) rate <= 2.0 * shelfCornerHz)
    {
        whyNot = "BS.1770's K-weighting has no filter at " + juce::String (sampleRate, 0)
                   + " Hz: its shelf at 1.68 kHz lies above half the rate";
        return;
    }

    // Above that the filter is stable, but the transform squeezes the shelf towards half the
    // rate: below 20 kHz the weighting differs from the 48 kHz filter BS.1770 defines by more
    // than the 0.1 dB a loudness meter's reading is allowed, around 2.5 kHz, where speech and
    // music carry much of their loudness (0.15 dB at 16 kHz, 0.5 dB at 8 kHz, 1.6 dB at 4 kHz).
    // The true peak keeps its meaning: libebur128's interpolator scales with the rate.
    constexpr double weightingHoldsFromHz = 20000.0;

    if ((double) rate < weightingHoldsFromHz)
        approximateBecause = "loudness is approximate at " + juce::String (rate) + " Hz: below "
                               + juce::String ((int) weightingHoldsFromHz) + " Hz libebur128's K-weighting "
                               "is more than 0.1 dB off BS.1770's 48 kHz filter";

    State state (ebur128_init ((unsigned int) channels, rate, loudnessMode));

    if (state == nullptr)
    {
        whyNot = "libebur128 cannot measure at " + juce::String (sampleRate, 0) + " Hz";
        return;
    }

    // libebur128 weighs its surround positions 1.41 and leaves an unused channel out. Its
    // default map, left, right, centre, LFE (unused), left and right surround and dual mono
    // beyond, fits only a file in exactly that order, so every channel is set. A mono file
    // counts once, as BS.1770 weighs a single channel, not as the two inputs it feeds.
    for (int c = 0; c < channels; ++c)
    {
        const auto weight = c < (int) channelWeights.size() ? channelWeights[(size_t) c] : 1.0;
        jassert (juce::exactlyEqual (weight, 0.0) || juce::exactlyEqual (weight, 1.0) || juce::exactlyEqual (weight, 1.41));
        ebur128_set_channel (state.get(), (unsigned int) c, weight <= 0.0 ? EBUR128_UNUSED
                                                            : weight > 1.0 ? EBUR128_LEFT_SURROUND
                                                                           : EBUR128_CENTER);
    }

    workers = std::make_unique<Workers> (std::move (state), channels);
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::add (const float* const* block, int numSamples)
{
    if (workers != nullptr)
        workers->ring.write (block, numSamples);
}

void LoudnessMeter::endRow()
{
    ++rowsEnded;

    if (workers != nullptr)
        workers->ring.endRow();
}

std::vector<RowLoudness> LoudnessMeter::takeRows()
{
    if (workers == nullptr)
        return std::vector<RowLoudness> ((size_t) std::exchange (rowsEnded, 0));

    workers->catchUp();
    rowsEnded = 0;
    auto rows = workers->loudness.takeRows();

    for (auto& row : rows)
        row.truePeak.resize ((size_t) channels);

    for (int c = 0; c < channels; ++c)
    {
        const auto peaks = workers->truePeaks[(size_t) c]->takeRowPeaks();
        jassert (peaks.size() == rows.size());

        for (size_t i = 0; i < rows.size(); ++i)
            rows[i].truePeak[(size_t) c] = peaks[i];
    }

    return rows;
}

LoudnessFacts LoudnessMeter::getFacts()
{
    LoudnessFacts facts;
    facts.channelsCounted = counted;

    if (workers == nullptr)
    {
        facts.whyNot = whyNot;
        return facts;
    }

    workers->catchUp();
    workers->loudness.finish();
    facts.measured = true;
    facts.approximateBecause = approximateBecause;
    auto* state = workers->loudness.get();

    double value = 0.0;
    facts.integrated = readOrMinusInfinity (ebur128_loudness_global, state);
    facts.range = ebur128_loudness_range (state, &value) == EBUR128_SUCCESS && std::isfinite (value) ? value : 0.0;
    facts.maxMomentary = workers->loudness.getMaxMomentary();
    facts.maxShortTerm = workers->loudness.getMaxShortTerm();
    facts.maxMomentaryAt = workers->loudness.getMaxMomentaryAt();
    facts.maxShortTermAt = workers->loudness.getMaxShortTermAt();

    for (int c = 0; c < channels; ++c)
    {
        facts.truePeak.push_back (workers->truePeaks[(size_t) c]->getPeakSoFar());
        facts.truePeakFrame.push_back (workers->truePeaks[(size_t) c]->getPeakFrame());
    }

    return facts;
}

} // namespace quorlen::meter
