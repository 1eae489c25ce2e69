#pragma once
// A private Xvfb with a second connection that paints straight onto its root
// window; with no window manager or compositor, that is what a grab of the
// root reads back.

#include "x11_capture/xcb_connection.hpp"
#include "xvfb_server.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kavlud::x11_capture::testing {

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

// Changes the size of screen 0 as a resolution change does: a new mode on
// the first output, its CRTC switched to it and the screen resized, in the
// order the server accepts (Xvfb allows at most its start size). False
// when the server refused a step.
[[nodiscard]] inline bool resize_screen(XcbConnection& painter, std::uint16_t width, std::uint16_t height) {
  xcb_connection_t* c = painter.get();
  const xcb_window_t root = painter.screen(0)->root;
  XcbReply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), nullptr));
  XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr));
  XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr));
  if (!version || !geometry || !resources || resources->num_crtcs == 0 || resources->num_outputs == 0) return false;
  const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(resources.get())[0];
  xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(resources.get())[0];

  const std::string name = std::to_string(width) + "x" + std::to_string(height) + "-test";
  xcb_randr_mode_info_t mode{};
  mode.width = width;
  mode.height = height;
  mode.htotal = width;
  mode.vtotal = height;
  mode.dot_clock = 60u * width * height;
  mode.name_len = static_cast<std::uint16_t>(name.size());
  XcbReply<xcb_randr_create_mode_reply_t> created(xcb_randr_create_mode_reply(
      c, xcb_randr_create_mode(c, root, mode, static_cast<std::uint32_t>(name.size()), name.data()), nullptr));
  if (!created) return false;
  XcbReply<xcb_generic_error_t> error(xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output, created->mode)));
  if (error) return false;

  const auto set_size = [&] {
    error.reset(xcb_request_check(c, xcb_randr_set_screen_size_checked(c, root, width, height, 100, 100)));
    return !error;
  };
  const auto set_crtc = [&] {
    XcbReply<xcb_randr_set_crtc_config_reply_t> set(xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, resources->config_timestamp, 0, 0, created->mode,
                                  XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
        nullptr));
    return set && set->status == XCB_RANDR_SET_CONFIG_SUCCESS;
  };
  // The CRTC must always fit the screen.
  const bool grows = width > geometry->width || height > geometry->height;
  return grows ? set_size() && set_crtc() : set_crtc() && set_size();
}

}  // namespace kavlud::x11_capture::testing
