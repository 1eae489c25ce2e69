// kavlud-e2e-tray-host: the notification area of a desktop panel, in its
// simplest form, for the whole-program tests. A desktop shows the icons of
// running programs there; under a bare Xvfb nothing does, so the tests start
// this on the display whose tray icon they use.
//
//   kavlud-e2e-tray-host <x> <y> <size>
//
// It owns the display's system-tray selection and docks every icon that asks
// (the XEmbed system-tray protocol), side by side in one strip of <size>
// pixels high whose top left corner is at <x>,<y>. The strip stays above the
// other windows, as a panel does. For each icon it docks it prints
// "docked <slot>" (0 for the first), and "undocked <slot>" when the icon
// leaves.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr long kRequestDock = 0;       // _NET_SYSTEM_TRAY_OPCODE: SYSTEM_TRAY_REQUEST_DOCK
constexpr long kEmbeddedNotify = 0;    // _XEMBED: XEMBED_EMBEDDED_NOTIFY
constexpr int kMaxIcons = 4;

// An icon that went away between its request and our calls is not an error.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

void send_client_message(Display* display, Window to, Atom type, long event_mask, long a, long b, long c, long d) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = to;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = a;
  event.xclient.data.l[1] = b;
  event.xclient.data.l[2] = c;
  event.xclient.data.l[3] = d;
  XSendEvent(display, to, False, event_mask, &event);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kavlud-e2e-tray-host <x> <y> <size>\n");
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]), size = std::atoi(argv[3]);
  if (size <= 0) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "kavlud-e2e-tray-host: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(&ignore_errors);
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);

  // The strip: not framed or moved by the window manager.
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0x404040;
  attributes.event_mask = SubstructureNotifyMask;
  const Window strip = XCreateWindow(display, root, x, y, static_cast<unsigned>(size * kMaxIcons),
                                     static_cast<unsigned>(size), 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XMapRaised(display, strip);

  const Atom selection = XInternAtom(display, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
  const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom xembed = XInternAtom(display, "_XEMBED", False);
  const Atom orientation = XInternAtom(display, "_NET_SYSTEM_TRAY_ORIENTATION", False);
  const long horizontal = 0;
  XChangeProperty(display, strip, orientation, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&horizontal), 1);
  XSetSelectionOwner(display, selection, strip, CurrentTime);
  if (XGetSelectionOwner(display, selection) != strip) {
    std::fprintf(stderr, "kavlud-e2e-tray-host: another tray owns the display\n");
    return 1;
  }
  // Icons that started before the tray wait for this announcement.
  send_client_message(display, root, XInternAtom(display, "MANAGER", False), StructureNotifyMask, CurrentTime,
                      static_cast<long>(selection), static_cast<long>(strip), 0);
  XFlush(display);

  std::vector<Window> slots(kMaxIcons, None);
  const auto slot_of = [&](Window w) {
    for (int i = 0; i < kMaxIcons; ++i)
      if (slots[static_cast<std::size_t>(i)] == w) return i;
    return -1;
  };
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ClientMessage && event.xclient.message_type == opcode &&
          event.xclient.data.l[1] == kRequestDock) {
        const auto icon = static_cast<Window>(event.xclient.data.l[2]);
        const int slot = slot_of(None);
        if (icon == None || slot < 0 || slot_of(icon) >= 0) continue;
        slots[static_cast<std::size_t>(slot)] = icon;
        XSelectInput(display, icon, StructureNotifyMask);
        XReparentWindow(display, icon, strip, slot * size, 0);
        XResizeWindow(display, icon, static_cast<unsigned>(size), static_cast<unsigned>(size));
        send_client_message(display, icon, xembed, NoEventMask, CurrentTime, kEmbeddedNotify, 0,
                            static_cast<long>(strip));
        XMapRaised(display, icon);
        XFlush(display);
        std::printf("docked %d\n", slot);
        std::fflush(stdout);
      } else if (event.type == DestroyNotify || event.type == ReparentNotify) {
        const Window gone = event.type == DestroyNotify ? event.xdestroywindow.window : event.xreparent.window;
        if (event.type == ReparentNotify && event.xreparent.parent == strip) continue;
        if (const int slot = slot_of(gone); slot >= 0) {
          slots[static_cast<std::size_t>(slot)] = None;
          std::printf("undocked %d\n", slot);
          std::fflush(stdout);
        }
      }
    }
    // A panel stays above the windows opened after it.
    XRaiseWindow(display, strip);
    XFlush(display);
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    (void)::poll(&connection, 1, 250);
  }
}
