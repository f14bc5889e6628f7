// Reads a window's pixels back from the X server, as a screenshot tool does: how quorlen-meter
// photographs the editor for its report and how the window test compares the screen with the
// editor painted offscreen. Kept apart from JUCE code, since the Xlib headers define macros
// (None, Bool, Status...) that clash with JUCE's names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorlen::hosting
{

struct WindowPixels
{
    int width = 0, height = 0;
    std::vector<std::uint32_t> argb;    // opaque 0xffRRGGBB, row by row
};

/** Grabs an area of a window, with whatever its child windows show there, as xwd -id does, on the
    default display. Coordinates are the window's own. Returns false and sets `error` when the
    display cannot be opened or the area read. */
bool captureWindowArea (unsigned long window, int x, int y, int width, int height, WindowPixels& result, std::string& error);

/** Grabs the whole of a window that is on the screen. Returns false and sets `error` when the
    display cannot be opened, the window is not mapped and viewable, or its pixels cannot be read. */
bool captureWindow (unsigned long window, WindowPixels& result, std::string& error);

/** Puts the pointer at the given screen position, so no control under it shows a hover state. */
bool movePointerTo (int x, int y);

} // namespace quorlen::hosting
