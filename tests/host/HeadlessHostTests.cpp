// A host without a display: a render server, a batch tool or a test runner loads the plug-in
// with no DISPLAY set. The plug-in must then run without any X connection. If it connected to
// a display nobody named (JUCE used to guess ":0.0"), the host would depend on whatever server
// happens to run there, and Xlib ends the whole process when that connection breaks: a private
// Xvfb of another program going away would take the host down with it.
//
// A program of its own: the module must be loaded for the first time in a process without
// DISPLAY, and a test program that had loaded it already would have made its connection then.

#include "Vst3Host.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

using namespace quorlen::test::vst3;

/** Listens where an X client looks for display :0 first (the abstract socket
    "/tmp/.X11-unix/X0"), counts the clients that connect and hangs up on each at once, so a
    client's display open fails instead of waiting for a server's greeting. */
class StandInDisplayZero final
{
public:
    StandInDisplayZero()
    {
        socketFd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const char name[] = "/tmp/.X11-unix/X0";
        std::memcpy (address.sun_path + 1, name, sizeof (name) - 1);   // a leading zero: abstract
        const auto length = static_cast<socklen_t> (offsetof (sockaddr_un, sun_path) + 1 + sizeof (name) - 1);

        if (socketFd < 0 || ::bind (socketFd, reinterpret_cast<const sockaddr*> (&address), length) != 0
            || ::listen (socketFd, 8) != 0)
            problem = std::strerror (errno);
    }

    ~StandInDisplayZero()
    {
        if (socketFd >= 0)
            ::close (socketFd);
    }

    bool isListening() const  { return problem.empty(); }
    const std::string& whyNot() const  { return problem; }
    int fd() const noexcept  { return socketFd; }

    /** Accepts and drops whatever connected within `milliseconds`. */
    void serve (int milliseconds)
    {
        pollfd waiting { socketFd, POLLIN, 0 };

        if (::poll (&waiting, 1, milliseconds) > 0)
        {
            if (const auto client = ::accept4 (socketFd, nullptr, nullptr, SOCK_CLOEXEC); client >= 0)
            {
                ++connections;
                ::close (client);
            }
        }
    }

    int connections = 0;

private:
    int socketFd = -1;
    std::string problem;
};

/** In a child process without DISPLAY: loads the bundle, creates and initialises an instance
    as a DAW does, and takes it down again. Exits 0 when all of that worked. */
[[noreturn]] void runHeadlessHost (int fdToClose)
{
    ::close (fdToClose);
    ::unsetenv ("DISPLAY");

    std::string error;
    auto module = Module::load (defaultBundlePath(), error);
    auto plugin = module != nullptr ? Plugin::create (module, error) : nullptr;
    const bool worked = plugin != nullptr;

    plugin.reset();
    module.reset();
    std::_Exit (worked ? 0 : 3);
}

TEST (HeadlessHost, APlugInLoadedWithoutADisplayConnectsToNoDisplay)
{
    StandInDisplayZero displayZero;

    if (! displayZero.isListening())
        GTEST_SKIP() << "display :0's socket is held by a server of its own (" << displayZero.whyNot()
                     << "), so a connection to it cannot be seen from here";

    const auto child = ::fork();
    ASSERT_GE (child, 0);

    if (child == 0)
        runHeadlessHost (displayZero.fd());

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);

    while (::waitpid (child, &status, WNOHANG) != child)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill (child, SIGKILL);
            ::waitpid (child, &status, 0);
            FAIL() << "the host without a display did not finish within a minute";
        }

        displayZero.serve (20);
    }

    displayZero.serve (0);

    ASSERT_TRUE (WIFEXITED (status)) << "the host without a display did not end normally";
    EXPECT_EQ (WEXITSTATUS (status), 0) << "loading and creating the plug-in without a display failed";
    EXPECT_EQ (displayZero.connections, 0)
        << "the plug-in connected to display :0, which nobody named: the host now depends on that server";
}

} // namespace
