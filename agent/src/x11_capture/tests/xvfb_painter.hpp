#pragma once
// A private Xvfb with a second connection that paints straight onto its root
// window; with no window manager or compositor, that is what a grab of the
// root reads back.

#include "x11_capture/xcb_connection.hpp"
#include "xvfb_server.hpp"

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace kavlud::video::testing {

struct PaintedXvfb {
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<XcbConnection> painter;
};

[[nodiscard]] inline std::expected<PaintedXvfb, std::string> start_painted_xvfb(std::uint16_t width,
                                                                                std::uint16_t height) {
  auto server = XvfbServer::start(width, height);
  if (!server) return std::unexpected(server.error());
  auto connection = XcbConnection::connect((*server)->display_name());
  if (!connection) return std::unexpected(connection.error());
  return PaintedXvfb{std::move(*server), std::make_unique<XcbConnection>(std::move(*connection))};
}

// Fills a rectangle of the root with 0x00RRGGBB and waits until the server
// has done it; false when the painter's connection broke.
[[nodiscard]] inline bool fill_root(XcbConnection& painter, std::int16_t x, std::int16_t y, std::uint16_t width,
                                    std::uint16_t height, std::uint32_t rgb) {
  xcb_connection_t* c = painter.get();
  const xcb_window_t root = painter.screen(0)->root;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const std::array<std::uint32_t, 1> values = {rgb};
  xcb_create_gc(c, gc, root, XCB_GC_FOREGROUND, values.data());
  const xcb_rectangle_t rect{x, y, width, height};
  xcb_poly_fill_rectangle(c, root, gc, 1, &rect);
  xcb_free_gc(c, gc);
  XcbReply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return static_cast<bool>(sync);
}

}  // namespace kavlud::video::testing
