#include "X11Display.h"

#include <X11/Xlib.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorlen::meter
{

EditorDisplay::EditorDisplay()
{
    XInitThreads();

    if (const auto* display = std::getenv ("DISPLAY"); display != nullptr && *display != 0)
        return;

    startPrivateServer();
}

EditorDisplay::~EditorDisplay()
{
    if (server <= 0)
        return;

    ::kill (server, SIGTERM);
    int status = 0;
    ::waitpid (server, &status, 0);
}

void EditorDisplay::startPrivateServer()
{
    // Xvfb picks a free display number itself and writes it to the descriptor -displayfd names,
    // once it accepts connections.
    int ready[2] {};

    if (::pipe (ready) != 0)
    {
        problem = "no X display (DISPLAY is not set) and no pipe to start Xvfb with";
        return;
    }

    ::fcntl (ready[0], F_SETFD, FD_CLOEXEC);
    const auto descriptor = std::to_string (ready[1]);

    server = ::fork();

    if (server == 0)
    {
        // The server goes when this process goes, however it ends, and only then: in a process
        // group of its own, the Ctrl-C a terminal sends to the tool's group does not take the
        // display away from under the editor and the host.
        ::prctl (PR_SET_PDEATHSIG, SIGTERM);
        ::setpgid (0, 0);

        if (::getppid() == 1)
            ::_exit (1);

        const auto devNull = ::open ("/dev/null", O_RDWR);
        ::dup2 (devNull, STDIN_FILENO);
        ::dup2 (devNull, STDOUT_FILENO);
        ::dup2 (devNull, STDERR_FILENO);
        ::execlp ("Xvfb", "Xvfb", "-displayfd", descriptor.c_str(), "-screen", "0", "1280x1024x24",
                  "-nolisten", "tcp", static_cast<char*> (nullptr));
        ::_exit (127);
    }

    ::close (ready[1]);

    std::string number;

    if (server > 0)
    {
        pollfd wait { ready[0], POLLIN, 0 };

        for (char c = 0; ::poll (&wait, 1, 10000) > 0 && ::read (ready[0], &c, 1) == 1 && c != '\n';)
            number += c;
    }

    ::close (ready[0]);

    if (number.empty())
    {
        problem = "no X display: DISPLAY is not set and Xvfb (Debian package xvfb) could not be started";

        if (server > 0)
        {
            ::kill (server, SIGTERM);
            ::waitpid (server, nullptr, 0);
            server = -1;
        }

        return;
    }

    ::setenv ("DISPLAY", (":" + number).c_str(), 1);
}

//==============================================================================
namespace
{
int ignoreError (Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

void ignoreXErrors()
{
    XSetErrorHandler (ignoreError);
}

namespace
{
void (*lostDisplayHandler)() = nullptr;

int onIoError (Display*)
{
    if (lostDisplayHandler != nullptr)
        lostDisplayHandler();

    ::_exit (2);
}
} // namespace

void handleLostDisplay (void (*onLost)())
{
    lostDisplayHandler = onLost;
    XSetIOErrorHandler (onIoError);
}

} // namespace quorlen::meter
