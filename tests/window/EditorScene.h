// Audio scenes that leave the editor in a known, settled state. The window test plays a scene
// through the hosted bundle and the snapshot tool through an in-process processor; both call the
// same code here, so both get the same samples in the same blocks and end in the same state.
#pragma once

#include <cmath>
#include <string>

namespace quorlen::test::scene
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 480;        // 10 ms
constexpr int numBlocks = 100;        // one second

/** What a scene plays, block by block. */
enum class Scene
{
    /** A loud in-phase-ish passage (0.4 s) falling to a quieter one (0.6 s): peaks below their
        held markers, RMS and mid/side bars, and a correlation of about +0.77 (IN PHASE). */
    typical,

    /** Constant 0.5 left and -0.25 right: every reading exact and constant once the window
        has filled; correlation -1 (OUT OF PHASE). */
    steady
};

inline bool parseScene (const std::string& name, Scene& scene)
{
    if (name == "typical") { scene = Scene::typical; return true; }
    if (name == "steady")  { scene = Scene::steady;  return true; }
    return false;
}

/** Fills one block of the scene; `block` counts from 0 to numBlocks - 1. */
inline void fillSceneBlock (Scene scene, int block, float* left, float* right, int numSamples)
{
    constexpr double twoPi = 6.283185307179586;
    constexpr double frequency = 440.0;
    constexpr double phaseOffset = 40.0 * twoPi / 360.0;

    for (int i = 0; i < numSamples; ++i)
    {
        if (scene == Scene::steady)
        {
            left[i] = 0.5f;
            right[i] = -0.25f;
            continue;
        }

        const auto sampleIndex = (long long) block * numSamples + i;
        const double angle = twoPi * frequency * (double) sampleIndex / sampleRate;
        const bool loud = block < 40;
        left[i]  = (float) ((loud ? 0.7 : 0.2)  * std::sin (angle));
        right[i] = (float) ((loud ? 0.5 : 0.15) * std::sin (angle + phaseOffset));
    }
}

} // namespace quorlen::test::scene
