#include "Measurement.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace quorlen::meter
{

void MessageThreadCalls::call (std::function<void()> task)
{
    // Waiting on itself would never end.
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        task();
        return;
    }

    Pending request { std::move (task) };
    std::unique_lock lock (mutex);
    pending.push_back (&request);
    changed.notify_all();
    changed.wait (lock, [&request] { return request.done; });
}

void MessageThreadCalls::serve (int timeoutMs)
{
    std::unique_lock lock (mutex);
    changed.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return woken || ! pending.empty(); });
    woken = false;

    while (! pending.empty())
    {
        auto* request = pending.front();
        pending.pop_front();

        // The worker waits for its own task only, so the lock is not needed while it runs.
        lock.unlock();
        request->task();
        lock.lock();

        request->done = true;
        changed.notify_all();
    }
}

void MessageThreadCalls::wake()
{
    const std::scoped_lock lock (mutex);
    woken = true;
    changed.notify_all();
}

double SampleFacts::dcOffset (size_t channel) const noexcept
{
    return finiteCount[channel] > 0 ? finiteSum[channel] / (double) finiteCount[channel] : 0.0;
}

double toDecibelsExactly (double magnitude) noexcept
{
    if (magnitude <= 0.0)
        return -std::numeric_limits<double>::infinity();

    return 20.0 * std::log10 (magnitude);
}

namespace
{
/** Counts the facts of every sample on its way into the plug-in, and the peak since the last row. */
class SampleScanner
{
public:
    /** `fullScale` is the largest magnitude the file's format can hold on the positive side: the
        top code of an integer format (32767/32768 at 16 bits), 1 for floating point. */
    explicit SampleScanner (float fullScaleCode) noexcept
        : fullScale (fullScaleCode), fullScaleBits (magnitudeBits (fullScaleCode)) {}

    /** Scans a stretch of the input that starts at firstFrame, and adds to rowPeaksOut the peaks
        of each row that ends within it: rows end at every multiple of the interval, and at the
        input's end. */
    void scanStretch (const juce::AudioBuffer<float>& stretch, int numSamples, juce::int64 firstFrame,
                      juce::int64 interval, juce::int64 length, std::vector<std::array<double, 2>>& rowPeaksOut)
    {
        for (int offset = 0; offset < numSamples;)
        {
            const auto frame = firstFrame + offset;
            const auto rowEnd = (frame / interval + 1) * interval;
            const auto numInRow = (int) juce::jmin ((juce::int64) (numSamples - offset), rowEnd - frame);
            const float* run[] { stretch.getReadPointer (0, offset), stretch.getReadPointer (1, offset) };

            scan (run, numInRow, frame);
            offset += numInRow;

            if (frame + numInRow == rowEnd || frame + numInRow == length)
                rowPeaksOut.push_back (std::exchange (rowPeaks, {}));
        }
    }

    /** The facts of every sample scanned so far. */
    SampleFacts getFacts() const noexcept
    {
        auto all = facts;

        for (size_t channel = 0; channel < 2; ++channel)
        {
            const auto& lanes = sumLanes[channel];
            all.finiteSum[channel] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
        }

        return all;
    }

private:
    void scan (const float* const* block, int numSamples, juce::int64 firstFrame) noexcept
    {
        for (size_t channel = 0; channel < 2; ++channel)
        {
            const auto* samples = block[channel];

            if (scanFinite (channel, samples, numSamples, firstFrame))
                continue;

            for (int i = 0; i < numSamples; ++i)
                scanOne (channel, samples[i], firstFrame + i);
        }
    }

    /** The facts of a run of samples that holds no NaN or infinity, in two plain loops the
        compiler keeps in registers, whose figures are exactly those of scanOne. The first reads
        each magnitude as the bits of a float with its sign cleared: for such bits, integer order
        is the order of the magnitudes, and every NaN or infinity lies above the largest finite
        float. So the peak, the counts and the test for a non-finite sample are integer maxima
        and comparisons, which the compiler vectorises. The second adds the samples to the sum's
        lanes. Returns false and leaves the facts alone if a sample is not finite, for scanOne
        to take the run. */
    bool scanFinite (size_t channel, const float* samples, int numSamples, juce::int64 firstFrame) noexcept
    {
        std::int32_t peakBits = 0, clipped = 0, overs = 0;

        for (int i = 0; i < numSamples; ++i)
        {
            const auto bits = magnitudeBits (samples[i]);
            peakBits = juce::jmax (peakBits, bits);
            clipped += bits >= fullScaleBits ? 1 : 0;
            overs += bits > oneBits ? 1 : 0;
        }

        if (peakBits >= infinityBits)
            return false;

        // Only a run that clips is gone through again, to say where.
        if (clipped > 0)
            for (int i = 0; i < numSamples; ++i)
                if (magnitudeBits (samples[i]) >= fullScaleBits)
                    noteClip (channel, firstFrame + i, (double) std::abs (samples[i]));

        addToSum (channel, samples, numSamples, firstFrame);

        float peak = 0.0f;
        std::memcpy (&peak, &peakBits, sizeof (peak));

        facts.finiteCount[channel] += numSamples;
        facts.peak[channel] = juce::jmax (facts.peak[channel], (double) peak);
        rowPeaks[channel] = juce::jmax (rowPeaks[channel], (double) peak);
        facts.clipped[channel] += clipped;
        facts.overs[channel] += overs;
        return true;
    }

    /** The sum for the DC offset is kept in four lanes, each adding every fourth sample of the
        file in order: four short chains of additions run side by side where one long chain
        would wait on each addition, and the sum is the same however the file is cut into
        blocks and rows. */
    void addToSum (size_t channel, const float* samples, int numSamples, juce::int64 firstFrame) noexcept
    {
        auto& lanes = sumLanes[channel];
        const auto laneOf = [firstFrame] (int i) { return (size_t) ((firstFrame + i) & 3); };
        int i = 0;

        for (; i < numSamples && laneOf (i) != 0; ++i)
            lanes[laneOf (i)] += (double) samples[i];

        double a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3];

        for (; i + 4 <= numSamples; i += 4)
        {
            a += (double) samples[i];
            b += (double) samples[i + 1];
            c += (double) samples[i + 2];
            d += (double) samples[i + 3];
        }

        lanes = { a, b, c, d };

        for (; i < numSamples; ++i)
            lanes[laneOf (i)] += (double) samples[i];
    }

    static std::int32_t magnitudeBits (float sample) noexcept
    {
        std::int32_t bits = 0;
        std::memcpy (&bits, &sample, sizeof (bits));
        return bits & 0x7fffffff;
    }

    void scanOne (size_t channel, float sample, juce::int64 frame) noexcept
    {
        const auto magnitude = (double) std::abs (sample);

        if (std::isnan (sample))
        {
            ++facts.nans[channel];
            noteNonFinite (frame);
            return;
        }

        if (std::isinf (sample))
        {
            ++facts.infinities[channel];
            noteNonFinite (frame);
        }
        else
        {
            sumLanes[channel][(size_t) (frame & 3)] += (double) sample;
            ++facts.finiteCount[channel];
        }

        facts.peak[channel] = juce::jmax (facts.peak[channel], magnitude);
        rowPeaks[channel] = juce::jmax (rowPeaks[channel], magnitude);

        // The negative side of an integer format reaches 1 exactly; the positive side its top code.
        if (magnitude >= (double) fullScale)
        {
            ++facts.clipped[channel];
            noteClip (channel, frame, magnitude);
        }

        if (magnitude > 1.0)
            ++facts.overs[channel];
    }

    /** Runs are scanned a channel at a time, so the order is settled by frame and channel. */
    void noteClip (size_t channel, juce::int64 frame, double magnitude) noexcept
    {
        const auto before = [] (juce::int64 frameA, size_t channelA, juce::int64 frameB, size_t channelB)
        {
            return frameA < frameB || (frameA == frameB && channelA < channelB);
        };

        if (facts.firstClip < 0 || before (frame, channel, facts.firstClip, facts.firstClipChannel))
        {
            facts.firstClip = frame;
            facts.firstClipChannel = channel;
        }

        if (facts.worstClip < 0 || magnitude > facts.worstClipMagnitude
            || (juce::exactlyEqual (magnitude, facts.worstClipMagnitude) && before (frame, channel, facts.worstClip, facts.worstClipChannel)))
        {
            facts.worstClip = frame;
            facts.worstClipChannel = channel;
            facts.worstClipMagnitude = magnitude;
        }
    }

    void noteNonFinite (juce::int64 frame) noexcept
    {
        if (facts.firstNonFinite < 0 || frame < facts.firstNonFinite)
            facts.firstNonFinite = frame;
    }

    const float fullScale;
    const std::int32_t fullScaleBits;
    static constexpr std::int32_t oneBits = 0x3f800000, infinityBits = 0x7f800000;
    SampleFacts facts;                                  // all but the sum, which getFacts adds
    std::array<std::array<double, 4>, 2> sumLanes {};
    std::array<double, 2> rowPeaks {};
};

/** Stretches of decoded audio passed from the reading thread to the audio thread and back, so
    decoding the next stretch overlaps with processing this one. */
class StretchQueue
{
public:
    StretchQueue (int numStretches, int numChannels, int stretchLength)
    {
        for (int i = 0; i < numStretches; ++i)
        {
            stretches.emplace_back (numChannels, stretchLength);
            empty.push_back (&stretches.back());
        }
    }

    struct Stretch
    {
        juce::AudioBuffer<float>* audio = nullptr;
        int numSamples = 0;
    };

    /** Waits for an empty stretch; nullptr once the consumer has stopped. */
    juce::AudioBuffer<float>* takeEmpty()
    {
        std::unique_lock lock (mutex);
        changed.wait (lock, [this] { return ! empty.empty() || consumerStopped; });
        return consumerStopped ? nullptr : pop (empty);
    }

    void pushFilled (juce::AudioBuffer<float>* audio, int numSamples)
    {
        const std::scoped_lock lock (mutex);
        filled.push_back ({ audio, numSamples });
        changed.notify_all();
    }

    /** No more stretches will come. When abandoning, those not yet taken are dropped. */
    void finishFilling (bool abandon)
    {
        const std::scoped_lock lock (mutex);
        producerFinished = true;

        if (abandon)
            filled.clear();

        changed.notify_all();
    }

    /** Waits for a filled stretch; one without audio once the producer has finished. */
    Stretch takeFilled()
    {
        std::unique_lock lock (mutex);
        changed.wait (lock, [this] { return ! filled.empty() || producerFinished; });

        if (filled.empty())
            return {};

        auto stretch = filled.front();
        filled.pop_front();
        return stretch;
    }

    void giveBack (juce::AudioBuffer<float>* audio)
    {
        const std::scoped_lock lock (mutex);
        empty.push_back (audio);
        changed.notify_all();
    }

    void stopConsuming()
    {
        const std::scoped_lock lock (mutex);
        consumerStopped = true;
        changed.notify_all();
    }

private:
    static juce::AudioBuffer<float>* pop (std::deque<juce::AudioBuffer<float>*>& queue)
    {
        auto* front = queue.front();
        queue.pop_front();
        return front;
    }

    std::deque<juce::AudioBuffer<float>> stretches;
    std::deque<juce::AudioBuffer<float>*> empty;
    std::deque<Stretch> filled;
    std::mutex mutex;
    std::condition_variable changed;
    bool producerFinished = false, consumerStopped = false;
};

/** The audio thread's side: blocks through the plug-in and the readings after each. */
class BlockProcessor
{
public:
    /** The loudness weighs a channel for each of `loudnessWeights`, read from the stretch's
        channels from `firstLoudnessChannel` on (0 where they are the plug-in's own pair). */
    BlockProcessor (HostedPlugin& p, const MeasureSettings& s, juce::int64 lengthInSamples, juce::int64 rowInterval,
                    const std::vector<double>& loudnessWeights, int firstLoudnessChannel, juce::String whyNoLoudness,
                    Measurement& m)
        : plugin (p), settings (s), length (lengthInSamples), interval (rowInterval), nextRow (rowInterval),
          firstLoudness (firstLoudnessChannel), noLoudnessBecause (std::move (whyNoLoudness)),
          summary (s.phaseThreshold), result (m)
    {
        if (s.measureLoudness && ! loudnessWeights.empty())
        {
            loudness.emplace (m.sampleRate, loudnessWeights);
            loudnessBlock.resize (loudnessWeights.size());
        }
    }

    void processStretch (juce::AudioBuffer<float>& stretch, int numInStretch)
    {
        for (int offset = 0; offset < numInStretch;)
        {
            const auto numSamples = (int) juce::jmin ((juce::int64) settings.blockSize,
                                                      (juce::int64) (numInStretch - offset),
                                                      nextRow - position);
            float* block[] { stretch.getWritePointer (0, offset), stretch.getWritePointer (1, offset) };

            if (loudness)
            {
                for (size_t c = 0; c < loudnessBlock.size(); ++c)
                    loudnessBlock[c] = stretch.getReadPointer (firstLoudness + (int) c, offset);

                loudness->add (loudnessBlock.data(), numSamples);
            }
            plugin.process (block, numSamples);
            position += numSamples;
            offset += numSamples;
            record ({ position, plugin.readMeters() }, numSamples);
        }

        processed.store (position, std::memory_order_relaxed);
    }

    juce::int64 getProcessed() const noexcept  { return processed.load (std::memory_order_relaxed); }
    Summary getSummary() const noexcept        { return summary.getSummary(); }

    /** The loudness figures, and each row's into the measurement. */
    std::optional<LoudnessFacts> getLoudness()
    {
        if (! loudness)
        {
            if (! settings.measureLoudness)
                return std::nullopt;

            LoudnessFacts facts;
            facts.whyNot = noLoudnessBecause;
            return facts;
        }

        result.rowLoudness = loudness->takeRows();
        return loudness->getFacts();
    }

private:
    void record (const TimedReading& reading, int numSamples)
    {
        summary.add (reading.reading, numSamples);

        if (settings.keepTrace)
            result.trace.push_back (reading);

        if (reading.endSample == nextRow || reading.endSample == length)
        {
            result.rows.push_back (reading);

            // A row's end costs the loudness a reading of every window, and starts the true
            // peak's bound afresh: only when something shows the rows' loudness.
            if (loudness && settings.rowLoudness)
                loudness->endRow();
        }

        if (reading.endSample == nextRow)
            nextRow += interval;
    }

    HostedPlugin& plugin;
    const MeasureSettings& settings;
    const juce::int64 length, interval;
    juce::int64 nextRow, position = 0;
    std::atomic<juce::int64> processed { 0 };
    const int firstLoudness;
    const juce::String noLoudnessBecause;
    SummaryAccumulator summary;
    std::optional<LoudnessMeter> loudness;
    std::vector<const float*> loudnessBlock;
    Measurement& result;
};
} // namespace

void measure (HostedPlugin& plugin, AudioInput& input, const MeasureSettings& settings, Measurement& result,
              const ProgressCallback& progress, MessageThreadCalls& messageThread)
{
    const auto sampleRate = input.getSampleRate();
    const auto length = input.getLengthInSamples();
    const auto interval = juce::jmax ((juce::int64) 1, (juce::int64) std::llround (settings.intervalMs * sampleRate / 1000.0));

    result.description = input.describe();
    result.notes = input.getNotes();
    result.sampleRate = sampleRate;
    result.lengthInSamples = length;
    result.fileChannels = input.getNumFileChannels();
    result.channels = input.getChannels();
    result.layout = input.getLayout();
    result.phaseThreshold = settings.phaseThreshold;
    // At most 65,536 rows are reserved up front; beyond that the vectors grow as rows come, so no
    // length or interval can make the tool claim memory for rows the file never fills.
    const auto reserveAtMost = [] (juce::int64 expected)
    {
        return (size_t) juce::jlimit ((juce::int64) 1, (juce::int64) 1 << 16, expected);
    };

    result.rows.reserve (reserveAtMost (length / interval + 1));
    result.rowSamplePeaks.reserve (result.rows.capacity());

    if (settings.keepTrace)
        result.trace.reserve (reserveAtMost (length / settings.blockSize + length / interval + 1));

    // Preparation belongs to the message thread; the blocks run on an audio thread of their own,
    // as in a host, so the plug-in publishes its meters the way it does to a host's audio thread.
    // This thread decodes meanwhile.
    messageThread.call ([&plugin, sampleRate, &settings] { plugin.prepare (sampleRate, settings.blockSize); });

    // The loudness weighs every channel of the file as its layout places it. A mono file is fed
    // to both of the plug-in's inputs, but its loudness is that of one channel; of a stereo file
    // measured in order, the plug-in's pair is the file. Any other file's channels travel in the
    // stretches after the pair.
    std::vector<double> loudnessWeights;
    juce::String whyNoLoudness;

    if (const auto& layout = result.layout)
        for (const auto speaker : layout->speakers)
            loudnessWeights.push_back (weightOf (speaker));
    else
        whyNoLoudness = juce::String (result.fileChannels) + " channels in no standard layout: name it with --layout "
                        "for loudness and true peak";

    const auto pairIsTheFile = result.fileChannels == 1
                            || (result.fileChannels == 2 && result.channels.first == 1 && result.channels.second == 2);
    const auto carriesEveryChannel = settings.measureLoudness && ! loudnessWeights.empty() && ! pairIsTheFile;
    const auto stretchLength = juce::jmax (settings.blockSize, 32768);
    StretchQueue queue (3, 2 + (carriesEveryChannel ? result.fileChannels : 0), stretchLength);
    BlockProcessor processor (plugin, settings, length, interval, loudnessWeights, carriesEveryChannel ? 2 : 0,
                              whyNoLoudness, result);

    // The sample facts are counted on this thread, which would otherwise wait for the audio
    // thread, as each stretch is read and before the plug-in sees it: exactly what it is fed.
    SampleScanner scanner (input.getFullScaleCode());

    std::thread audioThread ([&queue, &processor]
    {
        for (auto stretch = queue.takeFilled(); stretch.audio != nullptr; stretch = queue.takeFilled())
        {
            processor.processStretch (*stretch.audio, stretch.numSamples);
            queue.giveBack (stretch.audio);
        }

        queue.stopConsuming();
    });

    // Blocks end at rows, so a pass that stops at a row feeds the plug-in the same blocks up to
    // there as a pass over the whole input.
    const auto end = settings.stopAfterSample >= 0 ? juce::jmin (length, settings.stopAfterSample) : length;

    for (juce::int64 read = 0; read < end;)
    {
        auto* stretch = queue.takeEmpty();

        if (stretch == nullptr)
            break;

        const auto numInStretch = (int) juce::jmin ((juce::int64) stretchLength, end - read);

        if (auto readError = input.readNext (stretch->getArrayOfWritePointers(), numInStretch,
                                             carriesEveryChannel ? stretch->getArrayOfWritePointers() + 2 : nullptr);
            readError.isNotEmpty())
        {
            result.error = readError;
            break;
        }

        scanner.scanStretch (*stretch, numInStretch, read, interval, length, result.rowSamplePeaks);
        queue.pushFilled (stretch, numInStretch);
        read += numInStretch;

        if (progress != nullptr && ! progress ((double) processor.getProcessed() / (double) length))
        {
            result.error = "interrupted";
            break;
        }
    }

    queue.finishFilling (result.error.isNotEmpty());

    if (auto note = input.getNoteOnWhatWasRead(); note.isNotEmpty())
        result.notes.add (note);

    audioThread.join();
    result.summary = processor.getSummary();
    result.samples = scanner.getFacts();

    // Stretches read but dropped when the measurement was abandoned have no rows.
    if (result.rowSamplePeaks.size() > result.rows.size())
        result.rowSamplePeaks.resize (result.rows.size());

    result.loudness = processor.getLoudness();
}

std::vector<FrameStretch> OutOfPhaseStretches::longest (size_t count) const
{
    auto sorted = stretches;
    std::stable_sort (sorted.begin(), sorted.end(), [] (const FrameStretch& a, const FrameStretch& b) { return a.length() > b.length(); });
    sorted.resize (juce::jmin (count, sorted.size()));
    return sorted;
}

OutOfPhaseStretches findOutOfPhaseStretches (const Measurement& m, size_t mostKept)
{
    OutOfPhaseStretches result;
    auto& stretches = result.stretches;
    juce::int64 previousEnd = 0;
    bool previousOut = false;

    for (const auto& row : m.rows)
    {
        const auto& reading = row.reading;
        const auto out = verdictOf (reading) != Verdict::silent && toCorrelation (reading[Meter::correlation]) < m.phaseThreshold;

        if (out && previousOut)
            stretches.back().end = row.endSample;
        else if (out)
            stretches.push_back ({ previousEnd, row.endSample });

        previousOut = out;
        previousEnd = row.endSample;
    }

    result.found = stretches.size();

    if (stretches.size() <= mostKept || mostKept == 0)
        return result;

    // Too many to list: the fewest merges that leave `mostKept` are across the shortest gaps, so
    // the gaps as long as the one that leaves exactly that many or shorter are closed, the
    // earliest of the equal ones first.
    std::vector<juce::int64> gaps;

    for (size_t i = 1; i < stretches.size(); ++i)
        gaps.push_back (stretches[i].start - stretches[i - 1].end);

    const auto merges = stretches.size() - mostKept;
    auto sortedGaps = gaps;
    std::nth_element (sortedGaps.begin(), sortedGaps.begin() + (std::ptrdiff_t) (merges - 1), sortedGaps.end());
    const auto longestClosed = sortedGaps[merges - 1];
    auto equalToClose = merges - (size_t) std::count_if (gaps.begin(), gaps.end(), [longestClosed] (juce::int64 g) { return g < longestClosed; });

    std::vector<FrameStretch> merged { stretches.front() };

    for (size_t i = 1; i < stretches.size(); ++i)
    {
        const auto gap = gaps[i - 1];
        const auto close = gap < longestClosed || (gap == longestClosed && equalToClose > 0);

        if (gap == longestClosed && close)
            --equalToClose;

        if (close)
            merged.back().end = stretches[i].end;
        else
            merged.push_back (stretches[i]);
    }

    stretches = std::move (merged);
    return result;
}

void measure (HostedPlugin& plugin, AudioInput& input, const MeasureSettings& settings, Measurement& result,
              const ProgressCallback& progress)
{
    jassert (juce::MessageManager::existsAndIsCurrentThread());
    MessageThreadCalls here;
    measure (plugin, input, settings, result, progress, here);
}

} // namespace quorlen::meter
