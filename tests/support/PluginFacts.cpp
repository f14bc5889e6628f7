#include "PluginFacts.h"

#include <cmath>

namespace quorlen::test
{

float meterScale (double amplitude) noexcept
{
    if (amplitude <= 1.0e-6) return 0.0f;
    if (amplitude >= 1.0)    return 1.0f;
    return static_cast<float> ((std::log10 (amplitude) * 20.0 + 120.0) / 120.0);
}

} // namespace quorlen::test
