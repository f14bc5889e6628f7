// The unit tests create and paint editors, so they run with JUCE initialised as a host has it.
#include "JuceTestMain.h"

int main (int argc, char** argv)
{
    return quorlen::test::runAllTestsWithJuceGui (argc, argv);
}
