#include "platform/display_server.hpp"

#include "platform/tests/fake_environment.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kavlud::platform {
namespace {

using kavlud::testing::FakeEnvironment;

const std::string kNotUtf8("\xff\xfe", 2);

TEST(IsWaylandSession, Table) {
  const struct {
    FakeEnvironment env;
    bool want;
  } cases[] = {
      {{{"WAYLAND_DISPLAY", ""}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "x11"}}, true},
      {{{"WAYLAND_DISPLAY", kNotUtf8}}, true},
      {{{"XDG_SESSION_TYPE", "wayland"}}, true},
      {{{"XDG_SESSION_TYPE", "Wayland"}}, true},
      {{{"XDG_SESSION_TYPE", "WAYLAND"}}, true},
      {{{"XDG_SESSION_TYPE", "x11"}}, false},
      {{{"XDG_SESSION_TYPE", "tty"}}, false},
      {{{"XDG_SESSION_TYPE", " wayland"}}, false},
      {{{"XDG_SESSION_TYPE", ""}}, false},
      {{{"XDG_SESSION_TYPE", kNotUtf8}}, false},
      {{}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(is_wayland_session(cases[i].env), cases[i].want) << "case " << i;
  }
}

TEST(UsesX11Backend, Table) {
  const struct {
    FakeEnvironment env;
    bool want;
  } cases[] = {
      // Without a usable GDK_BACKEND the session type decides.
      {{}, true},
      {{{"XDG_SESSION_TYPE", "x11"}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", kNotUtf8}}, false},
      {{{"GDK_BACKEND", kNotUtf8}}, true},
      // An explicit backend wins over the session type, in any case.
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", "x11"}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", "X11"}}, true},
      {{{"GDK_BACKEND", "wayland"}}, false},
      {{{"GDK_BACKEND", "WAYLAND"}}, false},
      // Anything else counts as X11, even in a Wayland session.
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", ""}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", "wayland,x11"}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", "broadway"}}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(uses_x11_backend(cases[i].env), cases[i].want) << "case " << i;
  }
}

TEST(ForceX11GdkBackend, Table) {
  const struct {
    FakeEnvironment env;
    std::optional<std::string> want_backend;
  } cases[] = {
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, "x11"},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"GDK_BACKEND", "wayland"}}, "x11"},
      {{{"WAYLAND_DISPLAY", ""}, {"KAVLUD_NATIVE_WAYLAND", ""}}, std::nullopt},
      {{{"WAYLAND_DISPLAY", ""}, {"KAVLUD_NATIVE_WAYLAND", "1"}, {"GDK_BACKEND", "wayland"}}, "wayland"},
      {{{"XDG_SESSION_TYPE", "x11"}}, std::nullopt},
      {{{"XDG_SESSION_TYPE", "x11"}, {"GDK_BACKEND", "wayland"}}, "wayland"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    FakeEnvironment env = cases[i].env;
    force_x11_gdk_backend(env);
    EXPECT_EQ(env.get("GDK_BACKEND"), cases[i].want_backend) << "case " << i;
  }
}

TEST(ForceX11GdkBackend, ThenTheWindowsUseX11) {
  FakeEnvironment env{{"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", "wayland"}};
  EXPECT_FALSE(uses_x11_backend(env));
  force_x11_gdk_backend(env);
  EXPECT_TRUE(uses_x11_backend(env));
}

}  // namespace
}  // namespace kavlud::platform
