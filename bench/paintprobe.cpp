// paintprobe TITLE [RRGGBB]: waits until a viewable window named TITLE has been drawn, then
// prints the moment (CLOCK_REALTIME nanoseconds) and the window id. Drawn means its bottom
// corners and middle show the window colour: a Qt window fills its background first and
// sends a frame in one piece, so those pixels change together with everything else. It only
// looks from outside, so it measures any program the same way.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int ignoreErrors(Display *, XErrorEvent *) { return 0; } // windows come and go while we look

bool named(Display *dpy, Window w, Atom netName, const std::string &title)
{
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    bool match = false;
    if (XGetWindowProperty(dpy, w, netName, 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success && data) {
        match = format == 8 && std::string(reinterpret_cast<char *>(data), count) == title;
        XFree(data);
    }
    return match;
}

Window find(Display *dpy, Window w, Atom netName, const std::string &title, int depth)
{
    if (named(dpy, w, netName, title))
        return w;
    Window root, parent, *children = nullptr, found = 0;
    unsigned int n = 0;
    if (depth == 0 || !XQueryTree(dpy, w, &root, &parent, &children, &n))
        return 0;
    for (unsigned int i = 0; i < n && !found; ++i)
        found = find(dpy, children[i], netName, title, depth - 1);
    if (children)
        XFree(children);
    return found;
}

bool drawn(Display *dpy, Window w, unsigned long colour)
{
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable || a.width < 8 || a.height < 8)
        return false;
    XImage *image = XGetImage(dpy, w, 0, a.height - 4, a.width, 1, AllPlanes, ZPixmap);
    if (!image)
        return false;
    const bool ok = (XGetPixel(image, 2, 0) & 0xFFFFFF) == colour
                    && (XGetPixel(image, a.width / 2, 0) & 0xFFFFFF) == colour
                    && (XGetPixel(image, a.width - 3, 0) & 0xFFFFFF) == colour;
    XDestroyImage(image);
    return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: paintprobe TITLE [RRGGBB]\n");
        return 2;
    }
    const std::string title = argv[1];
    const unsigned long colour = argc > 2 ? std::strtoul(argv[2], nullptr, 16) : 0xEFEFEF;
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "paintprobe: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignoreErrors);
    const Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
    const timespec pause{0, 500'000};
    for (int i = 0; i < 60'000; ++i) { // about 30 s
        const Window w = find(dpy, DefaultRootWindow(dpy), netName, title, 3);
        if (w && drawn(dpy, w, colour)) {
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            std::printf("%lld %lu\n", now.tv_sec * 1'000'000'000LL + now.tv_nsec, w);
            return 0;
        }
        nanosleep(&pause, nullptr);
    }
    std::fprintf(stderr, "paintprobe: no drawn window named '%s'\n", title.c_str());
    return 1;
}
