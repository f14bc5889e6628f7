#include "X11Display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

namespace
{
int shiftOf (unsigned long mask) noexcept
{
    int shift = 0;

    while (mask != 0 && (mask & 1) == 0)
    {
        mask >>= 1;
        ++shift;
    }

    return shift;
}

std::uint32_t channelTo8Bits (unsigned long pixel, unsigned long mask) noexcept
{
    if (mask == 0)
        return 0;

    const auto value = (pixel & mask) >> shiftOf (mask);
    const auto maximum = mask >> shiftOf (mask);
    return (std::uint32_t) ((value * 255 + maximum / 2) / maximum);
}
} // namespace

CapturedPixels captureWindow (unsigned long windowId, std::string& problem)
{
    CapturedPixels pixels;
    auto* display = XOpenDisplay (nullptr);

    if (display == nullptr)
    {
        problem = "cannot connect to the X display";
        return pixels;
    }

    XSync (display, False);
    XWindowAttributes attributes {};

    if (XGetWindowAttributes (display, (Window) windowId, &attributes) == 0 || attributes.map_state != IsViewable)
    {
        problem = "the editor's window is not on the screen";
        XCloseDisplay (display);
        return pixels;
    }

    auto* image = XGetImage (display, (Window) windowId, 0, 0, (unsigned int) attributes.width,
                             (unsigned int) attributes.height, AllPlanes, ZPixmap);

    if (image == nullptr)
    {
        problem = "the X server did not return the editor's pixels";
        XCloseDisplay (display);
        return pixels;
    }

    pixels.width = attributes.width;
    pixels.height = attributes.height;
    pixels.argb.resize ((size_t) pixels.width * (size_t) pixels.height);

    for (int y = 0; y < pixels.height; ++y)
    {
        for (int x = 0; x < pixels.width; ++x)
        {
            const auto p = XGetPixel (image, x, y);
            pixels.argb[(size_t) (y * pixels.width + x)] = 0xff000000u
                                                           | (channelTo8Bits (p, image->red_mask) << 16)
                                                           | (channelTo8Bits (p, image->green_mask) << 8)
                                                           | channelTo8Bits (p, image->blue_mask);
        }
    }

    XDestroyImage (image);
    XCloseDisplay (display);
    return pixels;
}

} // namespace quorlen::meter
