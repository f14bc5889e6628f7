/*
 * Copies a rectangle of an X11 window into opaque 0xAARRGGBB pixels, and moves the pointer. Each
 * of the two public functions opens its own display connection and closes it on return, so they
 * share no state and need no call order. A capture fetches the image from the server, then
 * converts each pixel through the image's channel masks.
 */
#include "ScreenCapture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace quorlen_test
{

namespace
{

struct DisplayCloser
{
    void operator() (Display* display) const    { XCloseDisplay (display); }
};

using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

/** One 8-bit colour component of a pixel under a visual's channel mask. */
std::uint32_t component (unsigned long pixel, unsigned long mask)
{
    // A zero mask has no set bit to end the shift loop and would make the divisor zero.
    if (mask == 0)
        return 0;

    int shift = 0;
    while (((mask >> shift) & 1) == 0)
        ++shift;

    const auto maximum = mask >> shift;
    const auto value = (pixel & mask) >> shift;
    // Adding half the maximum rounds to nearest: mask 0xf800 gives shift 11 and maximum 31, so
    // value 16 becomes (4080 + 15) / 31 = 132.
    return (std::uint32_t) ((value * 255 + maximum / 2) / maximum);
}

} // namespace

bool captureWindowArea (unsigned long window, int x, int y, int width, int height, ScreenPixels& result, std::string& error)
{
    DisplayPtr display (XOpenDisplay (nullptr));

    if (display == nullptr)
    {
        error = "cannot open the X display";
        return false;
    }

    // Everything other clients have sent has been drawn once the server has answered this.
    XSync (display.get(), False);

    // The area is relative to the window's origin. An area outside the window raises an X error,
    // and the null branch is reached only if the installed error handler returns.
    auto* image = XGetImage (display.get(), (Window) window, x, y, (unsigned int) width, (unsigned int) height, AllPlanes, ZPixmap);

    if (image == nullptr)
    {
        XWindowAttributes attributes {};
        XGetWindowAttributes (display.get(), (Window) window, &attributes);
        error = "XGetImage failed for the area (" + std::to_string (x) + ", " + std::to_string (y) + ", "
              + std::to_string (width) + ", " + std::to_string (height) + ") of a window of "
              + std::to_string (attributes.width) + " x " + std::to_string (attributes.height)
              + (attributes.map_state == IsViewable ? ", viewable" : ", not viewable");
        return false;
    }

    // `result` is written only from here on, so a failed capture leaves it unchanged.
    result.width = width;
    result.height = height;
    result.argb.resize ((size_t) width * (size_t) height);

    for (int row = 0; row < height; ++row)
    {
        for (int column = 0; column < width; ++column)
        {
            const auto pixel = XGetPixel (image, column, row);
            // Rows are packed without padding, and alpha is forced to opaque.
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

bool movePointerTo (int x, int y)
{
    DisplayPtr display (XOpenDisplay (nullptr));

    if (display == nullptr)
        return false;

    // With no source window the move is unconditional, and the root window as destination makes x
    // and y screen coordinates.
    XWarpPointer (display.get(), 0, DefaultRootWindow (display.get()), 0, 0, 0, 0, x, y);
    XSync (display.get(), False);
    return true;
}

} // namespace quorlen_test
