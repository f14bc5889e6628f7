// The X11 side of the editor snapshot, kept apart from JUCE's headers because Xlib's names
// (Window, None, Status...) collide with them.
#pragma once

#include <string>
#include <sys/types.h>

namespace quorlen::meter
{

/** An X display for the plug-in's editor: the one DISPLAY names, or otherwise a private Xvfb
    server started for this run and stopped with this object. Create it before JUCE's GUI is
    initialised, since JUCE and the plug-in connect to the display that DISPLAY names then. */
class EditorDisplay
{
public:
    /** Also turns on Xlib's thread support, which the host and the plug-in, each with its own
        connection and threads, need before either makes its first call. */
    EditorDisplay();
    ~EditorDisplay();

    EditorDisplay (const EditorDisplay&) = delete;
    EditorDisplay& operator= (const EditorDisplay&) = delete;

    bool isAvailable() const noexcept             { return problem.empty(); }
    const std::string& getProblem() const noexcept { return problem; }

private:
    void startPrivateServer();

    pid_t server = -1;
    std::string problem;
};

/** JUCE installs its forgiving X error handler only in a JUCE application, and the plug-in never
    does; without one, Xlib ends the process on the first error, such as a window property that a
    bare display server has no atom for. Call before opening the editor. */
void ignoreXErrors();

/** Calls `onLost`, which must end the process, when the connection to the X display breaks,
    instead of Xlib's default, which ends it with status 1. */
void handleLostDisplay (void (*onLost)());

} // namespace quorlen::meter
