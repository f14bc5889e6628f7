#include "JuceTestMain.h"

// The report tests draw pictures in this process. JUCE's font and typeface caches are singletons
// that only a JUCE initialiser clears at exit; without one, each would outlive its holder, which
// JUCE asserts against and LeakSanitizer reports as fontconfig's memory lost.
int main (int argc, char** argv) { return quorlen::test::runAllTestsWithJuceGui (argc, argv); }
