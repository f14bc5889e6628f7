#include "WindowCapture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace quorlen::hosting
{

namespace
{

struct DisplayCloser
{
    void operator() (Display* display) const    { XCloseDisplay (display); }
};

using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

/** The default display, with everything other clients have sent drawn: the server has answered. */
DisplayPtr openSyncedDisplay (std::string& error)
{
    DisplayPtr display (XOpenDisplay (nullptr));

    if (display == nullptr)
        error = "cannot open the X display";
    else
        XSync (display.get(), False);

    return display;
}

/** One 8-bit colour component of a pixel under a visual's channel mask. */
std::uint32_t component (unsigned long pixel, unsigned long mask)
{
    if (mask == 0)
        return 0;

    int shift = 0;
    while (((mask >> shift) & 1) == 0)
        ++shift;

    const auto maximum = mask >> shift;
    const auto value = (pixel & mask) >> shift;
    return (std::uint32_t) ((value * 255 + maximum / 2) / maximum);
}

bool readArea (Display* display, Window window, int x, int y, int width, int height, WindowPixels& result, std::string& error)
{
    auto* image = XGetImage (display, window, x, y, (unsigned int) width, (unsigned int) height, AllPlanes, ZPixmap);

    if (image == nullptr)
    {
        XWindowAttributes attributes {};
        XGetWindowAttributes (display, window, &attributes);
        error = "XGetImage failed for the area (" + std::to_string (x) + ", " + std::to_string (y) + ", "
              + std::to_string (width) + ", " + std::to_string (height) + ") of a window of "
              + std::to_string (attributes.width) + " x " + std::to_string (attributes.height)
              + (attributes.map_state == IsViewable ? ", viewable" : ", not viewable");
        return false;
    }

    result.width = width;
    result.height = height;
    result.argb.resize ((size_t) width * (size_t) height);

    for (int row = 0; row < height; ++row)
    {
        for (int column = 0; column < width; ++column)
        {
            const auto pixel = XGetPixel (image, column, row);
            result.argb[(size_t) row * (size_t) width + (size_t) column]
                = 0xff000000u
                | (component (pixel, image->red_mask) << 16)
                | (component (pixel, image->green_mask) << 8)
                | component (pixel, image->blue_mask);
        }
    }

    XDestroyImage (image);
    return true;
}

} // namespace

bool captureWindowArea (unsigned long window, int x, int y, int width, int height, WindowPixels& result, std::string& error)
{
    const auto display = openSyncedDisplay (error);
    return display != nullptr && readArea (display.get(), (Window) window, x, y, width, height, result, error);
}

bool captureWindow (unsigned long window, WindowPixels& result, std::string& error)
{
    const auto display = openSyncedDisplay (error);

    if (display == nullptr)
        return false;

    // Reading a window that is not viewable is an X error, not an empty picture.
    XWindowAttributes attributes {};

    if (XGetWindowAttributes (display.get(), (Window) window, &attributes) == 0 || attributes.map_state != IsViewable)
    {
        error = "the window is not on the screen";
        return false;
    }

    return readArea (display.get(), (Window) window, 0, 0, attributes.width, attributes.height, result, error);
}

bool movePointerTo (int x, int y)
{
    std::string error;
    const auto display = openSyncedDisplay (error);

    if (display == nullptr)
        return false;

    XWarpPointer (display.get(), 0, DefaultRootWindow (display.get()), 0, 0, 0, 0, x, y);
    XSync (display.get(), False);
    return true;
}

} // namespace quorlen::hosting
