// The denormal scope the engine enters in every block, as the framework provides it: it must
// leave the floating-point status register exactly as it found it, and write it only when it
// has to, since hosts commonly run their audio threads with flush-to-zero and
// denormals-are-zero set already and a write of MXCSR costs far more than a read. A write that
// stores what the register held leaves no trace, so the writes are counted where they happen,
// single-stepped (InstructionTrace.h).

#include "InstructionTrace.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <array>

#if QUORLEN_INSTRUCTION_TRACE

namespace
{

using quorlen::test::traceInChild;

[[gnu::noinline]] void enterAndLeaveTheScope()
{
    const juce::ScopedNoDenormals noDenormals;
    asm volatile ("" ::: "memory");
}

constexpr unsigned allExceptionsMasked = 0x1f80;   // the register's power-on value
constexpr unsigned flushToZero = 0x8000, denormalsAreZero = 0x0040;
constexpr unsigned inexactRaised = 0x0020;          // a sticky flag most threads have raised

TEST (InstructionTrace, TheDecodersKnowTheInstructionsTheyCount)
{
    using Bytes = std::array<std::uint8_t, 24>;
    struct Case { const char* instruction; Bytes bytes; bool writesMxcsr, readModifyWrite; };
    const Case cases[] = {
        { "ldmxcsr -4(%rbp)",             { 0x0f, 0xae, 0x55, 0xfc },             true,  false },
        { "vldmxcsr -4(%rsp)",            { 0xc5, 0xf8, 0xae, 0x54, 0x24, 0xfc }, true,  false },
        { "stmxcsr -4(%rbp)",             { 0x0f, 0xae, 0x5d, 0xfc },             false, false },
        { "lock cmpxchg %ecx,(%rdx)",     { 0xf0, 0x0f, 0xb1, 0x0a },             false, true },
        { "lock orl $1,(%rax)",           { 0xf0, 0x83, 0x08, 0x01 },             false, true },
        { "xchg %eax,(%rdx)",             { 0x87, 0x02 },                         false, true },
        { "xchg %eax,%edx",               { 0x87, 0xc2 },                         false, false },
        { "mov %eax,(%rdx)",              { 0x89, 0x02 },                         false, false },
        { "lock xadd %rax,(%rdi), REX.W", { 0xf0, 0x48, 0x0f, 0xc1, 0x07 },       false, true },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (quorlen::test::writesMxcsr (c.bytes.data()), c.writesMxcsr) << c.instruction;
        EXPECT_EQ (quorlen::test::isAtomicReadModifyWrite (c.bytes.data()), c.readModifyWrite) << c.instruction;
    }
}

TEST (DenormalScope, WritesTheRegisterOnlyWhenItMustChangeAndLeavesItAsItWas)
{
    struct Case { const char* host; unsigned mxcsr; int writes; };
    const Case cases[] = {
        { "both modes set, as DAWs run",          allExceptionsMasked | flushToZero | denormalsAreZero, 0 },
        { "both modes set, inexact raised",       allExceptionsMasked | flushToZero | denormalsAreZero | inexactRaised, 0 },
        { "neither mode set",                     allExceptionsMasked, 2 },
        { "neither mode set, inexact raised",     allExceptionsMasked | inexactRaised, 2 },
        { "flush-to-zero only",                   allExceptionsMasked | flushToZero, 2 },
        { "denormals-are-zero only",              allExceptionsMasked | denormalsAreZero, 2 },
    };

    enterAndLeaveTheScope();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.host);
        const auto trace = traceInChild (enterAndLeaveTheScope, c.mxcsr, 100000);
        ASSERT_TRUE (trace.traced) << "the child did not reach the scope's end (" << trace.instructions << " instructions)";
        EXPECT_EQ (trace.mxcsrWrites, c.writes) << "in " << trace.instructions << " instructions";
        EXPECT_EQ (trace.mxcsrAfter, c.mxcsr) << "the register was not left as it was";
    }
}

} // namespace

#endif
