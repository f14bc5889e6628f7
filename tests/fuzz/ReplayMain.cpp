// quorlen_<target>_fuzzer_replay FOLDER|FILE...
//
// Runs each seed through the fuzz target's own LLVMFuzzerTestOneInput, as libFuzzer replays a
// corpus, in a build without libFuzzer: the target's checks trap on a failure, which ends this
// program with the seed's name as the last line it printed. Exit status 0 when every seed
// passed, 1 when there was no seed to run or a file could not be read, 2 on bad usage.
#include "FuzzCorpus.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

// A target that prepares itself once defines this, as libFuzzer allows; the others leave it out.
extern "C" __attribute__ ((weak)) int LLVMFuzzerInitialize (int* argc, char*** argv);

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: %s FOLDER|FILE...\n", argv[0]);
        return 2;
    }

    std::vector<std::string> seeds;

    for (int i = 1; i < argc; ++i)
    {
        const auto files = std::filesystem::is_directory (argv[i]) ? quorlen::test::filesIn (argv[i])
                                                                   : std::vector<std::string> { argv[i] };
        seeds.insert (seeds.end(), files.begin(), files.end());
    }

    if (seeds.empty())
    {
        std::fprintf (stderr, "%s: no seeds to replay\n", argv[0]);
        return 1;
    }

    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize (&argc, &argv);

    for (const auto& seed : seeds)
    {
        const auto bytes = quorlen::test::readFile (seed);

        if (! bytes.has_value())
        {
            std::fprintf (stderr, "%s: cannot read %s\n", argv[0], seed.c_str());
            return 1;
        }

        std::printf ("%s (%zu bytes)\n", seed.c_str(), bytes->size());
        std::fflush (stdout);

        // libFuzzer hands over a valid pointer even for an empty input.
        static const std::uint8_t none = 0;
        LLVMFuzzerTestOneInput (bytes->empty() ? &none : bytes->data(), bytes->size());
    }

    std::printf ("%zu seeds replayed, every check passed\n", seeds.size());
    return 0;
}
