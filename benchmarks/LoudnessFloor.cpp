// What libebur128 itself costs on a file, with nothing of quorlen-meter around it: the floor under
// `quorlen-meter --loudness`, which takes its loudness and true peak from that library.
//
// The file is decoded once into memory (libsndfile, float), then each piece is timed alone on
// one thread, in CPU time:
//
//   loudness   one state with the meter's loudness modes (integrated, range, short-term, the
//              histogram), the frames added 100 ms at a time as the meter adds them
//   true peak  one true-peak state per channel fed every sample (the meter skips stretches that
//              cannot raise a row's peak, so this bounds its true-peak work from above)
//
// The loudness state is a single recurrence through every sample, so no number of threads takes
// a whole file through it in less than its own time: that time is a floor under the meter's
// wall-clock time with loudness, however the rest is spread over the processor's cores.
//
// It is built twice: with the libebur128 the meter is built with (Debian's source with the
// project's patches), and with Debian's own build of the library (quorlen_loudness_floor_debian),
// so the two floors show what the patches gain. QUORLEN_EBUR128_BUILD names the one linked.
//
// usage: quorlen_loudness_floor FILE
#include <ebur128.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace
{

double threadSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec + (double) now.tv_nsec * 1.0e-9;
}

struct StateDeleter
{
    void operator() (ebur128_state* state) const noexcept  { ebur128_destroy (&state); }
};

using State = std::unique_ptr<ebur128_state, StateDeleter>;

struct Audio
{
    std::vector<float> interleaved;
    int channels = 0;
    unsigned long rate = 0;

    size_t frames() const noexcept  { return interleaved.size() / (size_t) channels; }
};

bool read (const char* path, Audio& audio)
{
    SF_INFO info {};
    SNDFILE* file = sf_open (path, SFM_READ, &info);

    if (file == nullptr)
    {
        std::fprintf (stderr, "quorlen_loudness_floor: %s\n", sf_strerror (nullptr));
        return false;
    }

    audio.channels = info.channels;
    audio.rate = (unsigned long) info.samplerate;
    std::vector<float> chunk ((size_t) (8192 * info.channels));

    for (sf_count_t got; (got = sf_readf_float (file, chunk.data(), 8192)) > 0;)
        audio.interleaved.insert (audio.interleaved.end(), chunk.begin(), chunk.begin() + got * info.channels);

    sf_close (file);
    return audio.channels > 0 && audio.frames() > 0;
}

double timeLoudness (const Audio& audio, double& integrated)
{
    const State state (ebur128_init ((unsigned) audio.channels, audio.rate,
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_S | EBUR128_MODE_HISTOGRAM));
    const auto step = (size_t) audio.rate / 10;
    const auto start = threadSeconds();

    for (size_t frame = 0; frame < audio.frames(); frame += step)
        ebur128_add_frames_float (state.get(), audio.interleaved.data() + frame * (size_t) audio.channels,
                                  std::min (step, audio.frames() - frame));

    ebur128_loudness_global (state.get(), &integrated);
    return threadSeconds() - start;
}

double timeTruePeak (const Audio& audio, int channel, double& peak)
{
    const State state (ebur128_init (1, audio.rate, EBUR128_MODE_TRUE_PEAK));
    ebur128_set_channel (state.get(), 0, EBUR128_UNUSED);   // its peaks only, as the meter does

    std::vector<float> samples (audio.frames());

    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = audio.interleaved[i * (size_t) audio.channels + (size_t) channel];

    const auto start = threadSeconds();

    for (size_t frame = 0; frame < samples.size(); frame += 8192)
        ebur128_add_frames_float (state.get(), samples.data() + frame, std::min ((size_t) 8192, samples.size() - frame));

    ebur128_true_peak (state.get(), 0, &peak);
    return threadSeconds() - start;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: quorlen_loudness_floor FILE\n");
        return 2;
    }

    Audio audio;

    if (! read (argv[1], audio))
        return 1;

    double integrated = 0.0;
    const auto loudness = timeLoudness (audio, integrated);
    std::printf ("libebur128 (%s) alone on %.1f s of %d-channel audio at %lu Hz (CPU time, one thread):\n",
                 QUORLEN_EBUR128_BUILD, (double) audio.frames() / (double) audio.rate, audio.channels, audio.rate);
    std::printf ("  loudness state           %7.3f s   (integrated %.2f LUFS)\n", loudness, integrated);

    auto truePeakTotal = 0.0;

    for (int c = 0; c < audio.channels; ++c)
    {
        double peak = 0.0;
        const auto seconds = timeTruePeak (audio, c, peak);
        truePeakTotal += seconds;
        std::printf ("  true peak, channel %d     %7.3f s   (every sample; %.6f)\n", c + 1, seconds, peak);
    }

    std::printf ("floor: %.3f s  (the loudness state, one recurrence through every sample)\n", loudness);
    std::printf ("all of libebur128's work without skipping: %.3f s\n", loudness + truePeakTotal);
    return 0;
}
