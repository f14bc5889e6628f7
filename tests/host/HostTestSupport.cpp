#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace quorlen::test::host
{

std::shared_ptr<vst3::Module>& theModule()
{
    static std::shared_ptr<vst3::Module> module;
    return module;
}

std::map<Steinberg::Vst::ParamID, double> editedValues (const std::vector<vst3::ComponentHandler::Event>& events)
{
    std::map<Steinberg::Vst::ParamID, double> values;

    for (const auto& e : events)
        if (e.kind == vst3::ComponentHandler::Event::Kind::performEdit)
            values[e.id] = e.value;

    return values;
}

Bytes settingsChunk (const std::string& xml, std::uint32_t lengthField)
{
    Bytes chunk { 0x56, 0x43, 0x32, 0x21 };

    for (int i = 0; i < 4; ++i)
        chunk.push_back ((std::uint8_t) (lengthField >> (8 * i)));

    chunk.insert (chunk.end(), xml.begin(), xml.end());
    chunk.push_back (0);
    return chunk;
}

Bytes settingsChunk (const std::string& xml)
{
    return settingsChunk (xml, (std::uint32_t) xml.size());
}

namespace
{
class ModuleEnvironment final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        std::string error;
        theModule() = vst3::Module::load (vst3::defaultBundlePath(), error);
        ASSERT_NE (theModule(), nullptr) << "cannot load " << vst3::defaultBundlePath() << ": " << error;
    }

    void TearDown() override { theModule().reset(); }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (new ModuleEnvironment);
} // namespace

} // namespace quorlen::test::host
