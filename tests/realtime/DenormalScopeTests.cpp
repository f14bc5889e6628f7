// The denormal scope the engine enters in every block, as the framework provides it: it must
// leave the floating-point status register exactly as it found it, and write it only when it
// has to, since hosts commonly run their audio threads with flush-to-zero and
// denormals-are-zero set already and a write of MXCSR costs far more than a read.
//
// A write leaves no trace once the register holds the same value again, so the writes are
// counted where they happen: a child process runs the scope while this one single-steps it with
// ptrace and looks at each instruction (x86-64 Linux, the only place this runs).

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <array>

#if defined (__x86_64__) && defined (__linux__)

 #include <csignal>
 #include <cstdint>
 #include <cstring>
 #include <xmmintrin.h>

 #include <sys/ptrace.h>
 #include <sys/user.h>
 #include <sys/wait.h>
 #include <unistd.h>

namespace
{

// Out of line, so that the child's scope is one call and its end has an address of its own,
// the same in the child as here since the child is a fork of this process.
[[gnu::noinline]] void enterAndLeaveTheScope()
{
    const juce::ScopedNoDenormals noDenormals;
    asm volatile ("" ::: "memory");
}

[[gnu::noinline]] void scopeLeft()
{
    asm volatile ("");
}

/** Whether the instruction starting at `b` writes MXCSR: LDMXCSR m32 (0F AE /2) or its VEX form
    VLDMXCSR (C5 F8 AE /2, or the three-byte C4 form), after any legacy prefixes and a REX. */
bool writesMxcsr (const std::uint8_t* b)
{
    std::size_t i = 0;

    while (i < 4 && (b[i] == 0x66 || b[i] == 0xf2 || b[i] == 0xf3 || b[i] == 0x2e || b[i] == 0x3e
                     || b[i] == 0x26 || b[i] == 0x36 || b[i] == 0x64 || b[i] == 0x65))
        ++i;

    if ((b[i] & 0xf0) == 0x40)
        ++i;

    const auto isLoadOfMemory = [] (std::uint8_t modRm) { return ((modRm >> 3) & 7) == 2 && (modRm >> 6) != 3; };

    if (b[i] == 0x0f && b[i + 1] == 0xae)
        return isLoadOfMemory (b[i + 2]);

    if (b[i] == 0xc5 && b[i + 2] == 0xae)
        return isLoadOfMemory (b[i + 3]);

    if (b[i] == 0xc4 && (b[i + 1] & 0x1f) == 1 && b[i + 3] == 0xae)
        return isLoadOfMemory (b[i + 4]);

    return false;
}

struct ScopeTrace
{
    bool traced = false;          // the child reached the scope's end under the trace
    int mxcsrWrites = 0;
    long instructions = 0;
    unsigned mxcsrAfter = 0;      // the child's register once the scope was left
};

/** Runs the scope in a child that starts with `initialMxcsr`, single-stepping it to the end. */
ScopeTrace traceTheScope (unsigned initialMxcsr)
{
    ScopeTrace trace;
    const pid_t child = fork();

    if (child == 0)
    {
        ptrace (PTRACE_TRACEME, 0, nullptr, nullptr);
        _mm_setcsr (initialMxcsr);
        raise (SIGSTOP);
        enterAndLeaveTheScope();
        scopeLeft();
        _exit (0);
    }

    if (child < 0)
        return trace;

    int status = 0;
    const auto end = reinterpret_cast<std::uintptr_t> (&scopeLeft);

    if (waitpid (child, &status, 0) == child && WIFSTOPPED (status))
    {
        // The scope is a few dozen instructions; the bound only keeps a wrong turn from running on.
        while (trace.instructions < 100000)
        {
            if (ptrace (PTRACE_SINGLESTEP, child, nullptr, nullptr) != 0 || waitpid (child, &status, 0) != child
                || ! WIFSTOPPED (status))
                break;

            user_regs_struct regs {};
            ptrace (PTRACE_GETREGS, child, nullptr, &regs);

            if (regs.rip == end)
            {
                user_fpregs_struct fpregs {};
                ptrace (PTRACE_GETFPREGS, child, nullptr, &fpregs);
                trace.mxcsrAfter = fpregs.mxcsr;
                trace.traced = true;
                break;
            }

            std::uint8_t bytes[2 * sizeof (long)];

            for (std::size_t word = 0; word < 2; ++word)
            {
                const long value = ptrace (PTRACE_PEEKTEXT, child, reinterpret_cast<void*> (regs.rip + word * sizeof (long)), nullptr);
                std::memcpy (bytes + word * sizeof (long), &value, sizeof (long));
            }

            trace.mxcsrWrites += writesMxcsr (bytes) ? 1 : 0;
            ++trace.instructions;
        }
    }

    kill (child, SIGKILL);
    waitpid (child, &status, 0);
    return trace;
}

constexpr unsigned allExceptionsMasked = 0x1f80;   // the register's power-on value
constexpr unsigned flushToZero = 0x8000, denormalsAreZero = 0x0040;
constexpr unsigned inexactRaised = 0x0020;          // a sticky flag most threads have raised

TEST (DenormalScope, WritesTheRegisterOnlyWhenItMustChangeAndLeavesItAsItWas)
{
    ASSERT_TRUE (writesMxcsr (std::array<std::uint8_t, 8> { 0x0f, 0xae, 0x55, 0xfc }.data()));        // ldmxcsr -4(%rbp)
    ASSERT_TRUE (writesMxcsr (std::array<std::uint8_t, 8> { 0xc5, 0xf8, 0xae, 0x54, 0x24, 0xfc }.data())); // vldmxcsr -4(%rsp)
    ASSERT_FALSE (writesMxcsr (std::array<std::uint8_t, 8> { 0x0f, 0xae, 0x5d, 0xfc }.data()));       // stmxcsr -4(%rbp)

    struct Case { const char* host; unsigned mxcsr; int writes; };
    const Case cases[] = {
        { "both modes set, as DAWs run",          allExceptionsMasked | flushToZero | denormalsAreZero, 0 },
        { "both modes set, inexact raised",       allExceptionsMasked | flushToZero | denormalsAreZero | inexactRaised, 0 },
        { "neither mode set",                     allExceptionsMasked, 2 },
        { "neither mode set, inexact raised",     allExceptionsMasked | inexactRaised, 2 },
        { "flush-to-zero only",                   allExceptionsMasked | flushToZero, 2 },
        { "denormals-are-zero only",              allExceptionsMasked | denormalsAreZero, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.host);
        const auto trace = traceTheScope (c.mxcsr);
        ASSERT_TRUE (trace.traced) << "the child did not reach the scope's end (" << trace.instructions << " instructions)";
        EXPECT_EQ (trace.mxcsrWrites, c.writes) << "in " << trace.instructions << " instructions";
        EXPECT_EQ (trace.mxcsrAfter, c.mxcsr) << "the register was not left as it was";
    }
}

} // namespace

#endif
