#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace quorlen::host::test
{

std::shared_ptr<Module>& theModule()
{
    static std::shared_ptr<Module> module;
    return module;
}

namespace
{
class ModuleEnvironment final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        std::string error;
        theModule() = Module::load (defaultBundlePath(), error);
        ASSERT_NE (theModule(), nullptr) << "cannot load " << defaultBundlePath() << ": " << error;
    }

    void TearDown() override { theModule().reset(); }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (new ModuleEnvironment);
} // namespace

} // namespace quorlen::host::test
