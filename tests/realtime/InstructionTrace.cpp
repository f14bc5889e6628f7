#include "InstructionTrace.h"

#if QUORLEN_INSTRUCTION_TRACE

 #include <csignal>
 #include <cstring>
 #include <xmmintrin.h>

 #include <sys/ptrace.h>
 #include <sys/user.h>
 #include <sys/wait.h>
 #include <unistd.h>

namespace quorlen::test
{
namespace
{
struct Decoded
{
    bool lock = false;
    const std::uint8_t* opcode = nullptr;   // after the legacy prefixes and a REX
};

Decoded skipPrefixes (const std::uint8_t* b) noexcept
{
    Decoded d;
    std::size_t i = 0;

    for (; i < 14; ++i)
    {
        const auto p = b[i];

        if (p == 0xf0)
            d.lock = true;
        else if (! (p == 0x66 || p == 0x67 || p == 0xf2 || p == 0xf3 || p == 0x2e || p == 0x3e
                    || p == 0x26 || p == 0x36 || p == 0x64 || p == 0x65))
            break;
    }

    if ((b[i] & 0xf0) == 0x40)
        ++i;

    d.opcode = b + i;
    return d;
}

bool hasMemoryOperand (std::uint8_t modRm) noexcept  { return (modRm >> 6) != 3; }
int regField (std::uint8_t modRm) noexcept            { return (modRm >> 3) & 7; }

// Out of line, so that the end of the traced code has an address of its own.
[[gnu::noinline]] void tracedCodeEnded()
{
    asm volatile ("");
}
} // namespace

bool writesMxcsr (const std::uint8_t* bytes) noexcept
{
    const auto* b = skipPrefixes (bytes).opcode;

    if (b[0] == 0x0f && b[1] == 0xae)                               // LDMXCSR m32: 0F AE /2
        return regField (b[2]) == 2 && hasMemoryOperand (b[2]);

    if (b[0] == 0xc5 && b[2] == 0xae)                               // VLDMXCSR, two-byte VEX
        return regField (b[3]) == 2 && hasMemoryOperand (b[3]);

    if (b[0] == 0xc4 && (b[1] & 0x1f) == 1 && b[3] == 0xae)         // VLDMXCSR, three-byte VEX
        return regField (b[4]) == 2 && hasMemoryOperand (b[4]);

    return false;
}

bool isAtomicReadModifyWrite (const std::uint8_t* bytes) noexcept
{
    const auto d = skipPrefixes (bytes);

    if (d.lock)
        return true;

    // XCHG with a memory operand is locked without the prefix.
    return (d.opcode[0] == 0x86 || d.opcode[0] == 0x87) && hasMemoryOperand (d.opcode[1]);
}

InstructionCounts traceInChild (const std::function<void()>& code, unsigned initialMxcsr, long maxInstructions)
{
    InstructionCounts counts;
    const pid_t child = fork();

    if (child == 0)
    {
        ptrace (PTRACE_TRACEME, 0, nullptr, nullptr);
        _mm_setcsr (initialMxcsr);
        raise (SIGSTOP);
        code();
        tracedCodeEnded();
        _exit (0);
    }

    if (child < 0)
        return counts;

    int status = 0;
    const auto end = reinterpret_cast<std::uintptr_t> (&tracedCodeEnded);

    if (waitpid (child, &status, 0) == child && WIFSTOPPED (status))
    {
        while (counts.instructions < maxInstructions)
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
                counts.mxcsrAfter = fpregs.mxcsr;
                counts.traced = true;
                break;
            }

            std::uint8_t bytes[3 * sizeof (long)];

            for (std::size_t word = 0; word < 3; ++word)
            {
                const long value = ptrace (PTRACE_PEEKTEXT, child, reinterpret_cast<void*> (regs.rip + word * sizeof (long)), nullptr);
                std::memcpy (bytes + word * sizeof (long), &value, sizeof (long));
            }

            counts.mxcsrWrites += writesMxcsr (bytes) ? 1 : 0;
            counts.readModifyWrites += isAtomicReadModifyWrite (bytes) ? 1 : 0;
            ++counts.instructions;
        }
    }

    kill (child, SIGKILL);
    waitpid (child, &status, 0);
    return counts;
}

} // namespace quorlen::test

#endif
