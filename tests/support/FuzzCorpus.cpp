#include "FuzzCorpus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace quorlen::test
{

std::string corpusFolder (Corpus corpus)
{
    return corpus == Corpus::settings ? QUORLEN_SETTINGS_CORPUS : QUORLEN_STATE_CORPUS;
}

std::vector<std::string> filesIn (const std::string& folder)
{
    std::vector<std::string> files;
    std::error_code error;

    for (const auto& entry : std::filesystem::directory_iterator (folder, error))
        if (entry.is_regular_file())
            files.push_back (entry.path().string());

    std::sort (files.begin(), files.end());
    return files;
}

std::optional<std::vector<std::uint8_t>> readFile (const std::string& path)
{
    std::ifstream stream (path, std::ios::binary);

    if (! stream)
        return std::nullopt;

    std::vector<std::uint8_t> bytes { std::istreambuf_iterator<char> (stream), std::istreambuf_iterator<char>() };

    if (stream.bad())
        return std::nullopt;

    return bytes;
}

std::optional<std::vector<std::uint8_t>> readSeed (Corpus corpus, const std::string& name)
{
    return readFile (corpusFolder (corpus) + "/" + name + ".bin");
}

} // namespace quorlen::test
