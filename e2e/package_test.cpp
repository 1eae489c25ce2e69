// The Debian package as a user gets it: scripts/build-package.sh makes it,
// dpkg installs it into a scratch root with a package database of its own
// (never into this machine's system), and the installed program starts on a
// private display, from the run command, and shows its window. Then the
// update: the installed program is offered the next release by a local
// update host, installs it itself and reopens on it.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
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

// The program's main window where the window manager shows it (empty
// until it shows).
Rect main_window(Desk& desk) {
  const auto shown = desk.window_titled(kMainWindowTitle);
  return shown && shown->visible ? shown->area : Rect{};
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

// The last line of a program's output.
std::string last_line(const std::string& text) {
  const std::string line = trimmed(text);
  const auto at = line.rfind('\n');
  return at == std::string::npos ? line : line.substr(at + 1);
}

// scripts/build-package.sh for `agent` into `out`; the package's path.
std::expected<fs::path, std::string> build_package(const fs::path& agent, const std::string& version, const fs::path& out,
                                                   const std::string& more = {}) {
  const Output built = run("bash " KAVLUD_E2E_SOURCE_DIR "/scripts/build-package.sh --agent " + quoted(agent) +
                           " --version " + version + " --out " + quoted(out) + more);
  if (built.status != 0) return std::unexpected("build-package failed: " + built.text);
  const fs::path package = last_line(built.text);
  if (!fs::exists(package)) return std::unexpected("no package: " + built.text);
  return package;
}

// dpkg installs `package` into `root`, a scratch root with a package
// database of its own, made here when it is new.
Output install_into_scratch_root(const fs::path& root, const fs::path& package) {
  fs::create_directories(root / "var/lib/dpkg/info");
  fs::create_directories(root / "var/lib/dpkg/updates");
  if (!fs::exists(root / "var/lib/dpkg/status")) std::ofstream(root / "var/lib/dpkg/status").flush();
  return run("dpkg --root=" + quoted(root) +
             " --force-script-chrootless --force-not-root --force-depends --log=/dev/null -i " + quoted(package));
}

std::string installed_field(const fs::path& root, const std::string& field) {
  return run("dpkg-query --admindir=" + quoted(root / "var/lib/dpkg") + " -W -f='${" + field + "}' kavlud-agent").text;
}

TEST(Package, InstallsIntoAScratchRootAndTheInstalledProgramStartsAndShowsItsWindow) {
  const fs::path dir = fs::path(KAVLUD_E2E_ARTEFACTS) / "package";
  fs::remove_all(dir);
  fs::create_directories(dir);

  const auto built = build_package(KAVLUD_E2E_RELEASE_AGENT, KAVLUD_E2E_VERSION, dir / "out",
                                   " --maintainer 'Release Team <release@example.org>'");
  ASSERT_TRUE(built) << built.error();
  const fs::path package = *built;
  EXPECT_EQ(trimmed(run("dpkg-deb -f " + quoted(package) + " Package").text), "kavlud-agent");
  EXPECT_EQ(trimmed(run("dpkg-deb -f " + quoted(package) + " Maintainer").text), "Release Team <release@example.org>");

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

  // It brings the system fonts its native lists need (the language choice
  // names Thai in Thai script), and this machine has them.
  const std::string recommends = run("dpkg-deb -f " + quoted(package) + " Recommends").text;
  EXPECT_NE(recommends.find("fonts-thai-tlwg"), std::string::npos) << recommends;
  EXPECT_EQ(run("dpkg-query -W -f='${Status}' fonts-thai-tlwg").text, "install ok installed");

  // dpkg installs it into the scratch root and records it there.
  const fs::path root = dir / "root";
  const Output installed = install_into_scratch_root(root, package);
  ASSERT_EQ(installed.status, 0) << installed.text;
  EXPECT_EQ(installed_field(root, "Status"), "install ok installed");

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
  EXPECT_NE(version.text.find("kavlud-agent: version " KAVLUD_E2E_VERSION), std::string::npos) << version.text;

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
        const Rect window = main_window(**desk);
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

TEST(Package, TheScriptRefusesAMaintainerThatIsNotOneNameAndAddress) {
  const fs::path dir = fs::path(KAVLUD_E2E_ARTEFACTS) / "package-maintainer";
  fs::remove_all(dir);
  // Each would write a broken control file, or one with fields of its own.
  for (const char* maintainer : {" <release@example.org>", "Release Team", "<release@example.org>", "Team <release example.org>",
                                 "Team <release@example.org>\nDepends: evil", "Team <a@b> <c@d>"}) {
    const Output built = run("KAVLUD_PACKAGE_MAINTAINER=" + quoted(maintainer) + " bash " KAVLUD_E2E_SOURCE_DIR
                             "/scripts/build-package.sh --agent " + quoted(KAVLUD_E2E_RELEASE_AGENT) + " --out " +
                             quoted(dir));
    EXPECT_EQ(built.status, 1) << maintainer << ": " << built.text;
    EXPECT_NE(built.text.find("the maintainer must read"), std::string::npos) << maintainer << ": " << built.text;
  }
  EXPECT_FALSE(fs::exists(dir) && !fs::is_empty(dir)) << "no package for a refused maintainer";
}

// The processes whose program is `program` (by its path), with their
// command lines.
std::map<pid_t, std::vector<std::string>> processes_of(const fs::path& program) {
  std::map<pid_t, std::vector<std::string>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    if (fs::read_symlink(entry.path() / "exe", link_error) != program) continue;
    std::vector<std::string> argv;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    for (std::string arg; std::getline(cmdline, arg, '\0');) argv.push_back(arg);
    found.emplace(static_cast<pid_t>(std::stol(name)), std::move(argv));
  }
  return found;
}

// Ends, at the end of the test, the program the relaunch started: it is no
// child of the test and leads a process group of its own.
struct RelaunchedProgram {
  pid_t pid = -1;
  ~RelaunchedProgram() {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    if (!wait_until([&] { return ::kill(pid, 0) != 0; }, 5s, 50ms)) ::kill(-pid, SIGKILL);
  }
};

TEST(Package, TheInstalledProgramUpdatesItselfToTheOfferedReleaseAndReopensOnIt) {
  const fs::path dir = fs::path(KAVLUD_E2E_ARTEFACTS) / "update";
  fs::remove_all(dir);
  fs::create_directories(dir / "downloads");

  // Version A installed from its package; version B, the next release, is
  // what the update host offers. Both are the test copy of the program,
  // which trusts the local service's authority.
  // (Both at once: each takes a while to compress.)
  auto building_next = std::async(std::launch::async, [&] {
    return build_package(KAVLUD_E2E_NEXT_AGENT, KAVLUD_E2E_NEXT_VERSION, dir / "downloads");
  });
  const auto current = build_package(KAVLUD_E2E_AGENT, KAVLUD_E2E_VERSION, dir / "current");
  const auto next = building_next.get();
  ASSERT_TRUE(current) << current.error();
  ASSERT_TRUE(next) << next.error();
  const fs::path root = dir / "root";
  const Output installed = install_into_scratch_root(root, *current);
  ASSERT_EQ(installed.status, 0) << installed.text;
  const fs::path program = root / "usr/bin/kavlud-agent";

  // The update host (the test service) serves the manifest, signed with a
  // key of this run, and the package.
  const Output key = run(std::string(KAVLUD_E2E_SIGNER) + " generate-key " + quoted(dir / "release-key.pem"));
  ASSERT_EQ(key.status, 0) << key.text;
  const std::string public_key = last_line(key.text);
  auto service = Service::start(dir, {"--downloads", (dir / "downloads").string()});
  ASSERT_TRUE(service) << service.error();
  const std::string package_url = service->url + "/download/" + next->filename().string();
  const Output signed_manifest =
      run(std::string(KAVLUD_E2E_SIGNER) + " sign --key " + quoted(dir / "release-key.pem") +
          " --target linux-x86_64-deb --version " KAVLUD_E2E_NEXT_VERSION " --url " + quoted(fs::path(package_url)) +
          " --file " + quoted(*next) + " --notes 'The next release.' --output " +
          quoted(dir / "downloads/version.json"));
  ASSERT_EQ(signed_manifest.status, 0) << signed_manifest.text;

  // A session bus of the desk's own that outlives the first program, as a
  // desktop session's does.
  const fs::path bus = dir / "bus";
  Program bus_daemon({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus.string()}, {},
                     dir / "bus.log");
  ASSERT_TRUE(wait_until([&] { return fs::exists(bus) || !bus_daemon.running(); }, 10s, 50ms))
      << read_file(dir / "bus.log");
  auto desk = Desk::open("update", 1280, 800, dir);
  ASSERT_TRUE(desk) << desk.error();
  const std::map<std::string, std::string> env = {
      {"DISPLAY", (*desk)->display_name()},
      {"WAYLAND_DISPLAY", ""},
      {"GDK_BACKEND", "x11"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string()},
      {"XDG_CONFIG_HOME", ""},
      {"XDG_RUNTIME_DIR", ""},
      {"KAVLUD_HOST_SESSION", ""},
      {"KAVLUD_HOST_VISIBLE", ""},
      {"KAVLUD_RUN_DIR", (dir / "run").string()},
      {"KAVLUD_AGENT", program.string()},
      {"KAVLUD_SERVICE_URL", service->url},
      {"KAVLUD_SERVICE_CA", service->ca.string()},
      {"KAVLUD_TEST_UPDATE_MANIFEST_URL", service->url + "/download/version.json"},
      {"KAVLUD_TEST_UPDATE_PUBLIC_KEY", public_key},
      {"KAVLUD_TEST_PACKAGE_ROOT", root.string()},
      {"TMPDIR", ""},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"NO_AT_BRIDGE", "1"},
      {"LANG", "C.UTF-8"},
  };
  Program agent({"bash", KAVLUD_E2E_SOURCE_DIR "/scripts/run-agent.sh"}, env, dir / "installed-agent.log",
                KAVLUD_E2E_SOURCE_DIR);

  // The window offers the release: the offer's "Update" beside "Later", or
  // the footer's "<version> available". The user takes it.
  const auto update_button = [](const std::vector<Word>& words) -> std::optional<Word> {
    if (const auto later = find_word(words, "Later")) {
      for (const auto& word : words)
        if (word.text == "Update" && word.box.x > later->box.x && std::abs(word.box.y - later->box.y) < 12) return word;
    }
    return std::nullopt;
  };
  bool taken = false;
  bool in_offer = false;
  const bool offered = wait_until(
      [&] {
        // The footer's small print reads only enlarged.
        const Rect window = main_window(**desk);
        if (window.width < 200 || window.height < 200) return !agent.running();
        auto words = (*desk)->read(window);
        const auto footer = (*desk)->read(Rect{window.x, window.y + window.height - 60, window.width, 60}, 4);
        words.insert(words.end(), footer.begin(), footer.end());
        if (const auto update = update_button(words)) {
          (*desk)->snapshot("offer");
          (*desk)->click(update->box.centre_x(), update->box.centre_y());
          return taken = in_offer = true;
        }
        if (const auto available = find_word(words, "available")) {
          (*desk)->snapshot("offer");
          (*desk)->click(available->box.centre_x(), available->box.centre_y());
          return taken = true;
        }
        return !agent.running();
      },
      60s, 1s);
  if (!taken) (*desk)->snapshot("no-offer");
  ASSERT_TRUE(offered && taken) << "no update offered: " << describe((*desk)->read()) << "\n"
                                << service->request_lines() << "\n" << agent.log_text();
  // The offer closes on the click. On a loaded machine a click can come
  // before the page takes clicks; the user clicks again while it shows.
  for (int again = 0; in_offer && again < 2; ++again) {
    std::optional<Word> still;
    const bool closed = wait_until(
        [&] {
          if (!agent.running()) return true;
          still = update_button((*desk)->read(main_window(**desk)));
          return !still;
        },
        10s, 1s);
    if (closed || !still) break;
    (*desk)->click(still->box.centre_x(), still->box.centre_y());
  }

  // It downloads and installs the package, then ends with code 0 for the
  // relaunch to open the new one.
  const auto ended = agent.wait(180s);
  (*desk)->snapshot("installing");
  ASSERT_TRUE(ended) << "the program did not end after the install: " << describe((*desk)->read()) << "\n"
                     << agent.log_text();
  EXPECT_EQ(*ended, 0) << agent.log_text();
  const std::string requests = service->request_lines();
  EXPECT_NE(requests.find("GET /download/version.json"), std::string::npos) << requests;
  EXPECT_NE(requests.find("GET /download/" + next->filename().string()), std::string::npos) << requests;
  EXPECT_EQ(installed_field(root, "Version"), KAVLUD_E2E_NEXT_VERSION);
  EXPECT_NE(run(quoted(program) + " --version").text.find("kavlud-agent: version " KAVLUD_E2E_NEXT_VERSION),
            std::string::npos);

  // The relaunch opened the installed program, version B, with
  // "--after-update".
  RelaunchedProgram reopened;
  std::vector<std::string> argv;
  wait_until(
      [&] {
        const auto found = processes_of(fs::canonical(program));
        if (found.empty()) return false;
        reopened.pid = found.begin()->first;
        argv = found.begin()->second;
        return true;
      },
      30s, 100ms);
  ASSERT_GT(reopened.pid, 0) << "the new version was not opened";
  EXPECT_EQ(argv, (std::vector<std::string>{program.string(), "--after-update"}));
  EXPECT_EQ(::getpgid(reopened.pid), reopened.pid) << "the relaunch leads a process group of its own";

  // It is the new version that runs: it tells the service so, and shows
  // its window (the option shows it).
  const bool reported = wait_until(
      [&] {
        const nlohmann::json all = service->get("/__test/requests");
        if (!all.is_array()) return false;
        for (const auto& r : all) {
          const auto body = nlohmann::json::parse(r.value("body", std::string()), nullptr, false);
          if (body.is_object() && body.value("agent_version", std::string()) == KAVLUD_E2E_NEXT_VERSION) return true;
        }
        return false;
      },
      60s, 500ms);
  EXPECT_TRUE(reported) << "the reopened program did not report version " KAVLUD_E2E_NEXT_VERSION ": "
                        << service->request_lines();
  std::optional<Word> label;
  const bool shown = wait_until(
      [&] {
        label = find_phrase((*desk)->read(), "Your computer");
        return label.has_value() || ::kill(reopened.pid, 0) != 0;
      },
      60s, 1s);
  (*desk)->snapshot("after-update");
  EXPECT_TRUE(shown && label) << "the reopened program shows no window: " << describe((*desk)->read());
  EXPECT_EQ(::kill(reopened.pid, 0), 0) << "the reopened program ended";
  // The screenshots and logs stay with the artefacts; the installed copy
  // and the packages go (the disk is shared).
  fs::remove_all(root);
  fs::remove_all(dir / "current");
  fs::remove(*next);
}

}  // namespace
}  // namespace kavlud::e2e
