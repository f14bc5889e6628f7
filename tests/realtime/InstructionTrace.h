// Counts what a piece of code does instruction by instruction, where its effect leaves no trace
// afterwards: a write of the floating-point status register that wrote what it held, an atomic
// read-modify-write. The code runs in a child process (a fork of this one, so every address is
// the same there) that this process single-steps with ptrace. x86-64 Linux only.
#pragma once

#if defined (__x86_64__) && defined (__linux__)
 #define QUORLEN_INSTRUCTION_TRACE 1

 #include <cstdint>
 #include <functional>

namespace quorlen::test
{

struct InstructionCounts
{
    bool traced = false;        // the child ran the code to its end under the trace
    long instructions = 0;
    long mxcsrWrites = 0;       // LDMXCSR and VLDMXCSR
    long readModifyWrites = 0;  // LOCK-prefixed instructions, and XCHG with memory (locked implicitly)
    unsigned mxcsrAfter = 0;    // the child's MXCSR once the code had run
};

/** Runs `code` in a child that first sets MXCSR to `initialMxcsr`, counting its instructions.
    Run `code` once in this process first, so that the child meets no symbol resolution or
    first-use set-up that this process has behind it. Up to `maxInstructions` are stepped. */
InstructionCounts traceInChild (const std::function<void()>& code, unsigned initialMxcsr, long maxInstructions = 2000000);

/** The decoders, for the trace and its own test: an instruction starting at `bytes` (at least 24). */
bool writesMxcsr (const std::uint8_t* bytes) noexcept;
bool isAtomicReadModifyWrite (const std::uint8_t* bytes) noexcept;

} // namespace quorlen::test

#endif
