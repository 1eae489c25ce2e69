// The Debian package as a user gets it: scripts/build-package.sh makes it,
// dpkg installs it into a scratch root with a package database of its own
// (never into this machine's system), and the installed program starts on a
// private display, from the run command, and shows its window.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace kavlud::e2e {
namespace {

namespace fs = std::filesystem;

struct Output {
  int status = -1;
  std::string text;
};

// Runs `command` under sh; its exit status and output (both streams).
Output run(const std::string& command) {
  Output out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.text.append(buffer, n);
  const int raw = ::pclose(pipe);
  out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(Package, InstallsIntoAScratchRootAndTheInstalledProgramStartsAndShowsItsWindow) {
  const fs::path dir = fs::path(KAVLUD_E2E_ARTEFACTS) / "package";
  fs::remove_all(dir);
  fs::create_directories(dir);

  const Output built = run("bash " KAVLUD_E2E_SOURCE_DIR "/scripts/build-package.sh --agent " +
                           quoted(KAVLUD_E2E_RELEASE_AGENT) + " --out " + quoted(dir / "out"));
  ASSERT_EQ(built.status, 0) << built.text;
  const fs::path package = trimmed(built.text.substr(built.text.rfind('\n', built.text.size() - 2) + 1));
  ASSERT_TRUE(fs::exists(package)) << built.text;
  EXPECT_EQ(trimmed(run("dpkg-deb -f " + quoted(package) + " Package").text), "kavlud-agent");

  // Every package it depends on is one this machine has installed: the
  // list names real packages.
  const std::string depends = run("dpkg-deb -f " + quoted(package) + " Depends").text;
  ASSERT_NE(depends.find("libwebkit2gtk-4.1-0"), std::string::npos) << depends;
  std::istringstream each(depends);
  for (std::string item; std::getline(each, item, ',');) {
    std::istringstream words(item);
    std::string name;
    words >> name;
    if (name.empty()) continue;
    EXPECT_EQ(run("dpkg-query -W -f='${Status}' " + name).text, "install ok installed") << name;
  }

  // dpkg installs it into the scratch root and records it there.
  const fs::path root = dir / "root";
  fs::create_directories(root / "var/lib/dpkg/info");
  fs::create_directories(root / "var/lib/dpkg/updates");
  std::ofstream(root / "var/lib/dpkg/status").flush();
  const Output installed = run("dpkg --root=" + quoted(root) +
                               " --force-script-chrootless --force-not-root --force-depends --log=/dev/null -i " +
                               quoted(package));
  ASSERT_EQ(installed.status, 0) << installed.text;
  EXPECT_EQ(run("dpkg-query --admindir=" + quoted(root / "var/lib/dpkg") +
                " -W -f='${Status}' kavlud-agent")
                .text,
            "install ok installed");

  const fs::path program = root / "usr/bin/kavlud-agent";
  const std::string entry = read_file(root / "usr/share/applications/com.kavlud.agent.linux.desktop");
  EXPECT_NE(entry.find("\nExec=/usr/bin/kavlud-agent\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=com.kavlud.agent.linux\n"), std::string::npos) << entry;
  EXPECT_TRUE(fs::exists(root / "usr/share/icons/hicolor/scalable/apps/com.kavlud.agent.linux.svg"));
  for (const char* font : {"DM-Sans", "Manrope", "Noto-Sans-Thai"}) {
    const std::string licence = read_file(root / "usr/share/doc/kavlud-agent/fonts" / (std::string(font) + "-LICENSE.txt"));
    EXPECT_NE(licence.find("SIL OPEN FONT LICENSE"), std::string::npos) << font;
  }
  const Output version = run(quoted(program) + " --version");
  EXPECT_NE(version.text.find("kavlud-agent: version 0.1.0"), std::string::npos) << version.text;

  // The installed program, started as the README's run command starts it
  // (its own test service, configuration folder and session bus).
  auto desk = Desk::open("installed", 1280, 800, dir);
  ASSERT_TRUE(desk) << desk.error();
  const std::map<std::string, std::string> env = {
      {"DISPLAY", (*desk)->display_name()},  {"WAYLAND_DISPLAY", ""},     {"GDK_BACKEND", "x11"},
      {"DBUS_SESSION_BUS_ADDRESS", ""},      {"XDG_CONFIG_HOME", ""},     {"XDG_RUNTIME_DIR", ""},
      {"KAVLUD_HOST_SESSION", ""},           {"KAVLUD_HOST_VISIBLE", ""}, {"KAVLUD_RUN_DIR", (dir / "run").string()},
      {"KAVLUD_AGENT", program.string()},    {"KAVLUD_SERVICE_URL", ""},  {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"NO_AT_BRIDGE", "1"},                 {"LANG", "C.UTF-8"},
  };
  Program agent({"bash", KAVLUD_E2E_SOURCE_DIR "/scripts/run-agent.sh"}, env, dir / "installed-agent.log",
                KAVLUD_E2E_SOURCE_DIR);
  std::optional<Word> label;
  std::string id;
  const bool shown = wait_until(
      [&] {
        // The part of the screen the program draws on (the root is black).
        const Rect window = (*desk)->screenshot().bounds_unlike({0, 0, 0});
        if (window.width < 200 || window.height < 200) return !agent.running();
        const auto words = (*desk)->read(window);
        label = find_phrase(words, "Your ID");
        if (label) id = digits_below(words, *label);
        return id.size() == 9 || !agent.running();
      },
      60s, 500ms);
  (*desk)->snapshot("main-window");
  EXPECT_TRUE(shown && id.size() == 9) << "the installed program shows no ID: " << describe((*desk)->read())
                                       << "\n" << agent.log_text();
  EXPECT_TRUE(agent.running()) << agent.log_text();
  agent.stop();
  // The package stays with the artefacts; the installed copy goes.
  fs::remove_all(root);
}

}  // namespace
}  // namespace kavlud::e2e
