// Included ahead of every C++ file of the sanitizer build (tools/sanitizer-tests.sh passes it with
// -include, beside -DJUCE_LOG_ASSERTIONS=1). With JUCE_LOG_ASSERTIONS a release build of JUCE
// still evaluates its jasserts and runs JUCE_LOG_CURRENT_ASSERTION for each one that fails, and
// JUCE leaves that macro to be defined first. Defined here, it appends the failure, with the whole
// path of the source file and the test the process runs, to the file QUORLEN_ASSERTION_LOG.<pid>
// when that environment variable is set, and otherwise prints it to standard error as JUCE does.
//
// A file, not standard error, because several tests capture a child's standard error and drop it
// when the test passes (gtest's death tests, the meter tests running quorlen-meter, the window
// test running the snapshot tool), and because some tests check that a program prints exactly
// what it should: the record must neither be lost nor change what a test sees.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quorlen::test::assertion_log
{
/** Reads a /proc/<pid>/cmdline file: the arguments, each ended by a NUL. Returns their length. */
inline std::size_t readArguments (const char* path, char* buffer, std::size_t size) noexcept
{
    std::size_t length = 0;
    const int fd = ::open (path, O_RDONLY | O_CLOEXEC);

    if (fd >= 0)
    {
        for (;;)
        {
            const auto count = ::read (fd, buffer + length, size - 1 - length);

            if (count <= 0)
                break;

            length += static_cast<std::size_t> (count);

            if (length == size - 1)
                break;
        }

        ::close (fd);
    }

    buffer[length] = '\0';
    return length;
}

/** The value of a --gtest_filter= argument among the arguments, or nullptr. CTest starts each
    discovered test with its own filter, and a death test's child is started with its test's. */
inline const char* findTestFilter (const char* arguments, std::size_t length) noexcept
{
    static constexpr char flag[] = "--gtest_filter=";

    for (std::size_t i = 0; i < length; i += std::strlen (arguments + i) + 1)
        if (std::strncmp (arguments + i, flag, sizeof (flag) - 1) == 0)
            return arguments + i + sizeof (flag) - 1;

    return nullptr;
}

/** The gtest test this process or its parent runs; failing that, the program's name. Points into
    one of the two buffers, which must outlive its use. */
inline const char* describeTest (char (&own)[8192], char (&parent)[8192]) noexcept
{
    const auto ownLength = readArguments ("/proc/self/cmdline", own, sizeof (own));

    if (const auto* test = findTestFilter (own, ownLength))
        return test;

    char parentPath[64];
    std::snprintf (parentPath, sizeof (parentPath), "/proc/%d/cmdline", static_cast<int> (::getppid()));

    if (const auto* test = findTestFilter (parent, readArguments (parentPath, parent, sizeof (parent))))
        return test;

    if (ownLength == 0)
        return "unknown-program";

    const char* slash = std::strrchr (own, '/');
    return slash != nullptr ? slash + 1 : own;
}

inline void logFailure (const char* file, int line) noexcept
{
    if (const char* prefix = std::getenv ("QUORLEN_ASSERTION_LOG"); prefix != nullptr && *prefix != '\0')
    {
        char path[4096];
        std::snprintf (path, sizeof (path), "%s.%d", prefix, static_cast<int> (::getpid()));

        const int fd = ::open (path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

        if (fd >= 0)
        {
            char own[8192], parent[8192];
            ::dprintf (fd, "%s\t%s:%d\n", describeTest (own, parent), file, line);
            ::close (fd);
            return;
        }
    }

    // No record file wanted, or none could be opened: standard error, as JUCE itself logs.
    std::fprintf (stderr, "JUCE Assertion failure in %s:%d\n", file, line);
    std::fflush (stderr);
}
} // namespace quorlen::test::assertion_log

#define JUCE_LOG_CURRENT_ASSERTION ::quorlen::test::assertion_log::logFailure (__FILE__, __LINE__);
