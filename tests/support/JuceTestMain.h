// The main() of a test program whose tests need JUCE as a host has it: initialised for the whole
// run, message manager included, so editors can be created, painted offscreen and sent their
// asynchronous updates. Such a program's main is one line:
//
//     int main (int argc, char** argv) { return quorlen::test::runAllTestsWithJuceGui (argc, argv); }
#pragma once

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace quorlen::test
{

inline int runAllTestsWithJuceGui (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}

} // namespace quorlen::test
