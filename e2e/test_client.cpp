// kavlud-e2e-test-client: what runs on the host's screen in the
// whole-program tests. It covers the screen with a known pattern that
// changes once a second and records, one JSON line each, the key, button,
// motion and clipboard events it receives.
//
//   kavlud-e2e-test-client <events file>
//   kavlud-e2e-test-client --copy <text>
//   kavlud-e2e-test-client --text-cursor <x> <y> <width> <height>
//   kavlud-e2e-test-client --animate <x> <y> <width> <height>
//
// With --copy it stands for a program on the viewer's side in which the
// user copied <text>: it owns the clipboard with that text until another
// program takes it over, then ends.
//
// The pattern is pattern.hpp's; the phase is written to the events file
// as {"type":"phase","phase":p} each time it changes.
// Ctrl+C in the window copies "host clipboard <phase>" to the clipboard
// (as a user copies text in a program); every change of the clipboard's
// owner is read back and recorded as {"type":"clipboard","text":...}.
//
// With --text-cursor it stands for a text field of a program on the host's
// screen: over that rectangle the pointer shows the text cursor (the X
// cursor named "xterm"), elsewhere whatever it showed before, until it is
// ended. It takes no input of its own.

#include "pattern.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <nlohmann/json.hpp>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

using namespace kavlud::e2e;

namespace {

std::ofstream events;

void record(const nlohmann::json& event) {
  events << event.dump() << '\n';
  events.flush();
}

}  // namespace

// Serves `text` as the clipboard until another owner takes it.
int copy_text(const std::string& text) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom targets = XInternAtom(display, "TARGETS", False);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  if (XGetSelectionOwner(display, clipboard) != window) return 1;
  std::cout << "copied" << std::endl;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == SelectionClear) return 0;
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    if (request.target == targets) {
      const Atom offered[] = {utf8, XA_STRING};
      XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
      reply.property = request.property;
    } else if (request.target == utf8 || request.target == XA_STRING) {
      XChangeProperty(display, request.requestor, request.property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      reply.property = request.property;
    }
    XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
  }
}

// Shows the text cursor over a rectangle of the screen until killed.
int text_cursor(int x, int y, int width, int height) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr || width <= 0 || height <= 0) return 1;
  // Above every window and left alone by the window manager; an input-only
  // window draws nothing, so the screen's pixels stay as they are.
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.cursor = XCreateFontCursor(display, XC_xterm);
  // The name toolkits give it when they load it from a cursor theme.
  XFixesSetCursorName(display, attributes.cursor, "xterm");
  const Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 0, 0, InputOnly, CopyFromParent,
                                      CWOverrideRedirect | CWCursor, &attributes);
  XMapRaised(display, window);
  XSync(display, False);
  std::cout << "shown" << std::endl;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
  }
}

// Moves a square across a strip of the screen at 60 steps a second until killed.
int animate(int x, int y, int width, int height) {
  using namespace std::chrono_literals;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr || width <= height || height <= 0) return 1;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
  const Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window);
  const GC gc = XCreateGC(display, window, 0, nullptr);
  XSync(display, False);
  std::cout << "animating" << std::endl;
  const int side = height;
  const int step = std::max(side / 4, 4);
  int at = 0;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    XSetForeground(display, gc, BlackPixel(display, DefaultScreen(display)));
    XFillRectangle(display, window, gc, at, 0, static_cast<unsigned>(side), static_cast<unsigned>(side));
    at = at + step + side <= width ? at + step : 0;
    XSetForeground(display, gc, WhitePixel(display, DefaultScreen(display)));
    XFillRectangle(display, window, gc, at, 0, static_cast<unsigned>(side), static_cast<unsigned>(side));
    XSync(display, False);
    // A step late by more than a few frames starts the beat again.
    next = std::max(next + std::chrono::microseconds(16'667), std::chrono::steady_clock::now() - 50ms);
    std::this_thread::sleep_until(next);
  }
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--copy") return copy_text(argv[2]);
  if (argc == 6 && std::string(argv[1]) == "--text-cursor") {
    return text_cursor(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (argc == 6 && std::string(argv[1]) == "--animate") {
    return animate(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (argc != 2) {
    std::cerr << "usage: kavlud-e2e-test-client <events file>\n";
    return 2;
  }
  events.open(argv[1], std::ios::app);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr || !events) {
    std::cerr << "kavlud-e2e-test-client: no display or no events file\n";
    return 1;
  }
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  // A window over the whole screen, under the ones mapped after it: the
  // host's agent window stays above it. Its place and size are the
  // user's: the window manager keeps it at the screen's corner.
  XSetWindowAttributes attributes{};
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                          ExposureMask | FocusChangeMask;
  const Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWEventMask, &attributes);
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = 0;
  hints.y = 0;
  hints.width = width;
  hints.height = height;
  XSetWMNormalHints(display, window, &hints);
  XStoreName(display, window, "kavlud-e2e-test-client");
  // No frame: the pattern's pixels are where the window's are.
  const Atom motif_hints = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  const long no_decorations[5] = {2 /* the decorations field is set */, 0, 0, 0, 0};
  XChangeProperty(display, window, motif_hints, motif_hints, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(no_decorations), 5);
  XMapRaised(display, window);
  // The window manager maps it in its frame; focus goes to it once it
  // shows (its first exposure).
  for (XEvent shown{}; shown.type != Expose;) XWindowEvent(display, window, ExposureMask, &shown);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  const GC gc = XCreateGC(display, window, 0, nullptr);

  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom targets = XInternAtom(display, "TARGETS", False);
  const Atom property = XInternAtom(display, "KAVLUD_E2E_CLIP", False);
  int fixes_event = 0, fixes_error = 0;
  const bool fixes = XFixesQueryExtension(display, &fixes_event, &fixes_error) != 0;
  if (fixes) XFixesSelectSelectionInput(display, window, clipboard, XFixesSetSelectionOwnerNotifyMask);
  std::string owned_text;

  int phase = 0;
  const auto paint = [&] {
    for (int j = 0; j < kRows; ++j) {
      for (int i = 0; i < kColumns; ++i) {
        XSetForeground(display, gc, pattern_colour(i, j, phase));
        const int x0 = i * width / kColumns, y0 = j * height / kRows;
        XFillRectangle(display, window, gc, x0, y0, static_cast<unsigned>((i + 1) * width / kColumns - x0),
                       static_cast<unsigned>((j + 1) * height / kRows - y0));
      }
    }
    XFlush(display);
  };
  paint();
  record({{"type", "ready"}, {"width", width}, {"height", height}});
  record({{"type", "phase"}, {"phase", phase}});
  auto next_phase = std::chrono::steady_clock::now() + std::chrono::seconds(1);

  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      switch (event.type) {
        case Expose:
          paint();
          break;
        case KeyPress:
        case KeyRelease: {
          const KeySym sym = XLookupKeysym(&event.xkey, 0);
          const char* name = XKeysymToString(sym);
          record({{"type", "key"},
                  {"down", event.type == KeyPress},
                  {"keysym", name != nullptr ? name : ""},
                  {"ctrl", (event.xkey.state & ControlMask) != 0},
                  {"shift", (event.xkey.state & ShiftMask) != 0}});
          if (event.type == KeyPress && (event.xkey.state & ControlMask) != 0 && sym == XK_c) {
            owned_text = "host clipboard " + std::to_string(phase);
            XSetSelectionOwner(display, clipboard, window, event.xkey.time);
          }
          break;
        }
        case ButtonPress:
        case ButtonRelease:
          // Click to focus, as a window manager would.
          if (event.type == ButtonPress) XSetInputFocus(display, window, RevertToParent, event.xbutton.time);
          record({{"type", "button"},
                  {"down", event.type == ButtonPress},
                  {"button", event.xbutton.button},
                  {"x", event.xbutton.x},
                  {"y", event.xbutton.y}});
          break;
        case MotionNotify:
          record({{"type", "motion"}, {"x", event.xmotion.x}, {"y", event.xmotion.y}});
          break;
        case FocusIn:
        case FocusOut:
          // Pointer-mode focus events come with a focus change elsewhere,
          // not to this window: only the window's own gain or loss counts.
          if (event.xfocus.detail != NotifyPointer) record({{"type", "focus"}, {"in", event.type == FocusIn}});
          break;
        case SelectionRequest: {
          // Someone pastes what this window copied.
          const XSelectionRequestEvent& request = event.xselectionrequest;
          XSelectionEvent reply{};
          reply.type = SelectionNotify;
          reply.requestor = request.requestor;
          reply.selection = request.selection;
          reply.target = request.target;
          reply.time = request.time;
          reply.property = None;
          if (request.target == targets) {
            const Atom offered[] = {utf8, XA_STRING};
            XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), 2);
            reply.property = request.property;
          } else if (request.target == utf8 || request.target == XA_STRING) {
            XChangeProperty(display, request.requestor, request.property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(owned_text.data()),
                            static_cast<int>(owned_text.size()));
            reply.property = request.property;
          }
          XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
          XFlush(display);
          break;
        }
        case SelectionNotify: {
          if (event.xselection.property == None) break;
          Atom type = None;
          int format = 0;
          unsigned long count = 0, left = 0;
          unsigned char* data = nullptr;
          if (XGetWindowProperty(display, window, property, 0, 1 << 16, True, AnyPropertyType, &type, &format, &count,
                                 &left, &data) == Success &&
              data != nullptr) {
            record({{"type", "clipboard"}, {"text", std::string(reinterpret_cast<const char*>(data), count)}});
            XFree(data);
          }
          break;
        }
        default:
          if (fixes && event.type == fixes_event + XFixesSelectionNotify) {
            // A new owner: read what it holds.
            XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
            XFlush(display);
          }
          break;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_phase) {
      ++phase;
      paint();
      record({{"type", "phase"}, {"phase", phase}});
      next_phase = now + std::chrono::seconds(1);
    }
    pollfd wait{ConnectionNumber(display), POLLIN, 0};
    ::poll(&wait, 1, 50);
  }
}
