// The fuzzers' committed seed corpora, tests/fuzz/corpus/ (settings chunks) and
// tests/fuzz/state-corpus/ (whole VST3 states): the one home of the hostile stored states the
// project has found or written. The tests that restore such a state read it from here, and the
// corpus replay runs every seed through the fuzzers' own checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorlen::test
{

enum class Corpus { settings, state };

/** The folder that holds a corpus's seeds. */
std::string corpusFolder (Corpus corpus);

/** The files in a folder, in name order. */
std::vector<std::string> filesIn (const std::string& folder);

/** A file's bytes, or nothing when it cannot be read. */
std::optional<std::vector<std::uint8_t>> readFile (const std::string& path);

/** A seed of a corpus by its name (the file name without ".bin"), or nothing when it is missing. */
std::optional<std::vector<std::uint8_t>> readSeed (Corpus corpus, const std::string& name);

} // namespace quorlen::test
