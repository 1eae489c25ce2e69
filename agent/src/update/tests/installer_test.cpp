#include "update/linux_installer.hpp"

#include "common/tests/temp_dir.hpp"
#include "common/tests/test_time.hpp"
#include "platform/tests/fake_environment.hpp"
#include "platform/tests/fake_program_runner.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace kavlud::update {
namespace {

using namespace std::chrono_literals;
using kavlud::testing::FakeEnvironment;
using kavlud::testing::FakeProgramRunner;
using kavlud::testing::read_file;
using kavlud::testing::TempDir;
using kavlud::testing::write_file;
namespace fs = std::filesystem;

platform::ProgramCall command(std::string program, std::vector<std::string> args) {
  platform::ProgramCall call;
  call.program = std::move(program);
  call.args = std::move(args);
  return call;
}

std::string sha_of(const fs::path& path) { return *sha256_file_hex(path); }

Release release_for(const fs::path& file) {
  Release r;
  r.schema = 1;
  r.version = "1.2.3";
  r.sha256 = sha_of(file);
  r.size = fs::file_size(file);
  return r;
}

std::string appimage_bytes(std::string rest) {
  return std::string("\x7f" "ELF\x02\x01\x01\x00" "AI\x02", 11) + rest;
}

TEST(ShellQuote, KeepsEveryTextOneWord) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"a b\n$HOME `x` \"q\"", "'a b\n$HOME `x` \"q\"'"},
      {"''", "''\\'''\\'''"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.want) << c.in;
  // The shell gets each text back byte for byte.
  for (const auto& c : cases) {
    platform::ProgramCall call = command("/bin/sh", {"-c", "printf %s " + shell_quote(c.in)});
    auto r = platform::system_program_runner().run(call);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, c.in);
  }
}

TEST(PrivilegedScripts, PutTheValuesInPositionalParametersOnly) {
  EXPECT_EQ(privileged_script({"/tmp/a b/artifact", std::string(64, 'e'), "deb"}, "BODY\n"),
            "set -- '/tmp/a b/artifact' '" + std::string(64, 'e') + "' 'deb';\nBODY\n");
  EXPECT_TRUE(kPackageScriptBody.starts_with(
      "set -eu\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\nexport PATH\numask 077\nsource=$1 expected=$2 kind=$3\n"
      "case \"$kind\" in deb|rpm) ;; *) exit 1 ;; esac\nstage=$(mktemp -d /var/tmp/kavlud-update.XXXXXX)\n"));
  EXPECT_NE(kPackageScriptBody.find(
                "\n    DEBIAN_FRONTEND=noninteractive apt-get -y -o DPkg::Lock::Timeout=60 install \"$package\"\n"),
            std::string_view::npos);
  EXPECT_NE(kPackageScriptBody.find("\n        # ALT is rpm based but uses apt-rpm, and ships neither dnf nor "
                                    "zypper.\n        apt-get -y install \"$package\"\n"),
            std::string_view::npos);
  EXPECT_TRUE(kPackageScriptBody.ends_with("    fi\nfi\n"));
  EXPECT_EQ(std::count(kPackageScriptBody.begin(), kPackageScriptBody.end(), '\n'), 31);
  EXPECT_TRUE(kAppImageScriptBody.starts_with(
      "set -eu\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\nexport PATH\numask 077\n"
      "source=$1 expected=$2 dest=$3 previous=$4\n"
      "[ -f \"$dest\" ] && [ ! -L \"$dest\" ] || { echo 'AppImage path changed' >&2; exit 1; }\n"));
  EXPECT_TRUE(kAppImageScriptBody.ends_with(
      "chown --reference=\"$dest\" \"$stage/update\"\nchmod --reference=\"$dest\" \"$stage/update\"\n"
      "mv -f -- \"$stage/update\" \"$dest\"\n"));
  EXPECT_EQ(std::count(kAppImageScriptBody.begin(), kAppImageScriptBody.end(), '\n'), 16);
}

TEST(Sha256FileHex, HashesWholeFilesInLowerCase) {
  TempDir dir;
  write_file(dir.path() / "empty", "");
  write_file(dir.path() / "abc", "abc");
  std::string big(100'000, 'x');
  write_file(dir.path() / "big", big);
  EXPECT_EQ(sha_of(dir.path() / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha_of(dir.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_file_hex(dir.path() / "missing").error(), "No such file or directory (os error 2)");
}

TEST(InstallationFailedError, TellsTheStatusAndTheStandardError) {
  auto& runner = platform::system_program_runner();
  EXPECT_TRUE(installation_failed_error(runner, command("/bin/sh", {"-c", "echo fine"})));
  EXPECT_EQ(installation_failed_error(runner, command("/bin/sh", {"-c", "echo out; echo 'Update checksum mismatch' >&2; exit 1"}))
                .error(),
            "Installation canceled or incomplete (exit status: 1): Update checksum mismatch\n");
  EXPECT_EQ(installation_failed_error(runner, command("/bin/sh", {"-c", "kill -TERM $$"})).error(),
            "Installation canceled or incomplete (signal: 15 (SIGTERM)): ");
  auto long_err = installation_failed_error(runner, command("/bin/sh", {"-c", "head -c 3000 /dev/zero | tr '\\0' 'e' >&2; "
                                                                        "printf '\\377' >&2; exit 2"}));
  EXPECT_EQ(long_err.error(), "Installation canceled or incomplete (exit status: 2): " + std::string(2000, 'e'));
  auto bad = installation_failed_error(runner, command("/bin/sh", {"-c", "printf 'a\\377b' >&2; exit 4"}));
  EXPECT_EQ(bad.error(), "Installation canceled or incomplete (exit status: 4): a\ufffdb");
  EXPECT_EQ(installation_failed_error(runner, command("/nonexistent/pkexec", {})).error(),
            "No such file or directory (os error 2)");
}

class DetectInstallKind : public ::testing::Test {
 protected:
  DetectInstallKind() {
    write_file(exe_, "binary");
    fs::create_symlink(exe_, self_link_);
  }
  LinuxPackageInstaller installer() {
    LinuxInstallerOptions options;
    options.self_exe = self_link_;
    options.architecture = "x86_64";
    return LinuxPackageInstaller(runner_, env_, options);
  }
  void answer_dpkg(std::optional<platform::ProgramResult> dpkg, std::optional<platform::ProgramResult> rpm = std::nullopt) {
    runner_.set_answer([dpkg, rpm](const platform::ProgramCall& call) -> std::optional<std::expected<platform::ProgramResult, std::string>> {
      if (call.program == "/usr/bin/dpkg-query" && dpkg) return *dpkg;
      if (call.program == "/usr/bin/rpm" && rpm) return *rpm;
      return std::nullopt;
    });
  }

  TempDir dir_;
  fs::path exe_ = dir_.path() / "usr" / "bin" / "kavlud-agent";
  fs::path self_link_ = dir_.path() / "self-exe";
  FakeEnvironment env_{};
  FakeProgramRunner runner_;
};

TEST_F(DetectInstallKind, ReadsTheDebianPackageDatabase) {
  const struct {
    std::string out;
    int code;
    bool deb;
  } cases[] = {
      {"kavlud-agent: " + exe_.string() + "\n", 0, true},
      {"kavlud: " + exe_.string() + "\r\n", 0, true},
      {"kavlud-agent:amd64: " + exe_.string() + "\n", 0, true},
      {"other: x\nkavlud-agent: " + exe_.string(), 0, true},
      {"diversion by kavlud-agent: x\n", 0, false},
      {"kavlud-agentx: " + exe_.string() + "\n", 0, false},
      {"kavlud-agent " + exe_.string() + "\n", 0, false},
      {"kavlud-agent: " + exe_.string() + "\n", 1, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    answer_dpkg(FakeProgramRunner::exited(c.code, c.out));
    auto found = installer().detect_install_kind();
    if (c.deb) {
      ASSERT_TRUE(found) << c.out;
      EXPECT_EQ(*found, (InstallTarget{"linux-x86_64-deb", exe_, "deb"}));
    } else {
      EXPECT_EQ(found.error(), kNoSupportedInstallation) << c.out;
    }
  }
  EXPECT_EQ(runner_.command_lines()[0], "/usr/bin/dpkg-query -S " + exe_.string());
}

TEST_F(DetectInstallKind, FallsBackToTheRpmDatabase) {
  const struct {
    std::string out;
    bool rpm;
  } cases[] = {{"kavlud-agent\n", true}, {"  kavlud  ", true}, {"kavlud-agent-extra", false}, {"other", false}};
  for (const auto& c : cases) {
    answer_dpkg(std::nullopt, FakeProgramRunner::exited(0, c.out));
    auto found = installer().detect_install_kind();
    if (c.rpm) {
      ASSERT_TRUE(found) << c.out;
      EXPECT_EQ(found->target, "linux-x86_64-rpm");
      EXPECT_EQ(found->kind, "rpm");
    } else {
      EXPECT_EQ(found.error(), kNoSupportedInstallation) << c.out;
    }
    EXPECT_EQ(runner_.command_lines().back(), "/usr/bin/rpm -qf --qf %{NAME} " + exe_.string());
  }
}

TEST_F(DetectInstallKind, TrustsAppImageOnlyForTheImageThisProgramRunsFrom) {
  const fs::path image = dir_.path() / "apps" / "Kavlud.AppImage";
  write_file(image, appimage_bytes("payload"));
  const fs::path mount = dir_.path() / "mount";
  const fs::path inside = mount / "usr" / "bin" / "kavlud-agent";
  write_file(inside, "binary");
  fs::remove(self_link_);
  fs::create_symlink(inside, self_link_);
  fs::create_symlink(image, dir_.path() / "link.AppImage");
  answer_dpkg(FakeProgramRunner::exited(0, "kavlud-agent: x\n"));

  env_.set("APPIMAGE", (dir_.path() / "link.AppImage").string());
  env_.set("APPDIR", mount.string());
  auto found = installer().detect_install_kind();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (InstallTarget{"linux-x86_64-appimage", image, "appimage"}));
  EXPECT_TRUE(runner_.calls().empty());

  // Inherited from another AppImage while this program runs from elsewhere.
  fs::remove(self_link_);
  fs::create_symlink(exe_, self_link_);
  EXPECT_EQ(installer().detect_install_kind()->kind, "deb");

  fs::remove(self_link_);
  fs::create_symlink(inside, self_link_);
  write_file(dir_.path() / "not-an-image", "#!/bin/sh\n");
  env_.set("APPIMAGE", (dir_.path() / "not-an-image").string());
  EXPECT_EQ(installer().detect_install_kind()->kind, "deb");
  env_.set("APPIMAGE", (dir_.path() / "missing").string());
  EXPECT_EQ(installer().detect_install_kind()->kind, "deb");
  env_.set("APPIMAGE", "");
  EXPECT_EQ(installer().detect_install_kind()->kind, "deb");
}

TEST_F(DetectInstallKind, AsksAPackageRootsOwnDatabaseByThePathInsideTheRoot) {
  LinuxInstallerOptions options;
  options.self_exe = self_link_;
  options.architecture = "x86_64";
  options.package_root = dir_.path();
  LinuxPackageInstaller rooted(runner_, env_, options);
  answer_dpkg(FakeProgramRunner::exited(0, "kavlud-agent: /usr/bin/kavlud-agent\n"));
  auto found = rooted.detect_install_kind();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (InstallTarget{"linux-x86_64-deb", exe_, "deb"})) << "the path that runs, for the relaunch";
  EXPECT_EQ(runner_.command_lines().at(0), "/usr/bin/dpkg-query --admindir=" +
                                               (fs::canonical(dir_.path()) / "var/lib/dpkg").string() +
                                               " -S /usr/bin/kavlud-agent");

  // A program outside the root is no installation of it, and the system's
  // database is not asked instead.
  const TempDir elsewhere;
  options.package_root = elsewhere.path();
  LinuxPackageInstaller outside(runner_, env_, options);
  const std::size_t asked = runner_.calls().size();
  EXPECT_EQ(outside.detect_install_kind().error(), kNoSupportedInstallation);
  EXPECT_EQ(runner_.calls().size(), asked);
}

TEST_F(DetectInstallKind, OffersNothingForAnArchitectureWithoutReleases) {
  LinuxInstallerOptions options;
  options.self_exe = self_link_;
  options.architecture = std::nullopt;
  LinuxPackageInstaller unknown(runner_, env_, options);
  EXPECT_EQ(unknown.detect_install_kind().error(), "Automatic updates are not available for this processor architecture.");
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_EQ(build_architecture(), std::optional<std::string_view>("x86_64"));
}

// Runs the privileged command as pkexec would after a granted prompt, for
// scripts that are safe to run in a scratch folder.
class ShellForPkexec : public platform::ProgramRunner {
 public:
  std::expected<platform::ProgramResult, std::string> run(const platform::ProgramCall& call) override {
    calls.push_back(call);
    if (call.program != "/usr/bin/pkexec") return std::unexpected("unexpected program " + call.program);
    if (before_run) before_run();
    platform::ProgramCall direct = call;
    direct.program = call.args.at(0);
    direct.args.erase(direct.args.begin());
    return platform::system_program_runner().run(direct);
  }
  std::vector<platform::ProgramCall> calls;
  std::function<void()> before_run;
};

class InstallPackage : public ::testing::Test {
 protected:
  TempDir dir_;
  FakeEnvironment env_{};
};

TEST_F(InstallPackage, RefusesAFileChangedAfterTheDownloadBeforeAnyPrompt) {
  FakeProgramRunner runner;
  LinuxPackageInstaller installer(runner, env_);
  const fs::path file = dir_.path() / "artifact";
  write_file(file, "package");
  Release release = release_for(file);
  write_file(file, "changed");
  EXPECT_EQ(installer.install_downloaded_package({"linux-x86_64-deb", "/usr/bin/kavlud-agent", "deb"}, release, file)
                .error(),
            kFileChangedAfterDownload);
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(InstallPackage, PackagesGoThroughPkexecWithTheirValuesAsParameters) {
  FakeProgramRunner runner([](const platform::ProgramCall&) { return FakeProgramRunner::exited(0); });
  LinuxPackageInstaller installer(runner, env_);
  const fs::path file = dir_.path() / "it's $HOME\nx" / "artifact";
  write_file(file, "package");
  Release release = release_for(file);
  for (char& c : release.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(installer.install_downloaded_package({"linux-x86_64-rpm", "/usr/bin/kavlud-agent", "rpm"}, release, file));
  ASSERT_EQ(runner.calls().size(), 1u);
  const platform::ProgramCall call = runner.calls()[0];
  EXPECT_EQ(call.program, "/usr/bin/pkexec");
  ASSERT_EQ(call.args.size(), 3u);
  EXPECT_EQ(call.args[0], "/bin/sh");
  EXPECT_EQ(call.args[1], "-c");
  EXPECT_EQ(call.args[2], privileged_script({file.string(), sha_of(file), "rpm"}, kPackageScriptBody));
}

TEST_F(InstallPackage, ARootProcessRunsTheScriptWithTheShellItselfAndOthersAskPkexec) {
  const fs::path file = dir_.path() / "artifact";
  write_file(file, "package");
  const Release release = release_for(file);
  const std::string script = privileged_script({file.string(), sha_of(file), "deb"}, kPackageScriptBody);
  const struct {
    bool elevate;
    platform::ProgramCall want;
  } cases[] = {
      {true, command("/usr/bin/pkexec", {"/bin/sh", "-c", script})},
      {false, command("/bin/sh", {"-c", script})},
  };
  for (const auto& c : cases) {
    FakeProgramRunner runner([](const platform::ProgramCall&) { return FakeProgramRunner::exited(0); });
    LinuxInstallerOptions options;
    options.elevate = c.elevate;
    LinuxPackageInstaller installer(runner, env_, options);
    ASSERT_TRUE(installer.install_downloaded_package({"linux-x86_64-deb", "/usr/bin/kavlud-agent", "deb"}, release, file));
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].program, c.want.program) << c.elevate;
    EXPECT_EQ(runner.calls()[0].args, c.want.args) << c.elevate;
    EXPECT_TRUE(runner.calls()[0].own_group);
  }
}

// A package of `name` holding /usr/bin/kavlud-agent with `text`.
fs::path make_package(const fs::path& dir, const std::string& name, const std::string& version, const std::string& text) {
  const fs::path tree = dir / (name + "-" + version);
  write_file(tree / "usr/bin/kavlud-agent", text);
  write_file(tree / "DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                          "\nArchitecture: all\nMaintainer: Test <test@example.org>\n"
                                          "Description: test package\n");
  const fs::path deb = dir / (name + "_" + version + ".deb");
  auto built = platform::system_program_runner().run(
      command("/usr/bin/dpkg-deb", {"--root-owner-group", "--build", tree.string(), deb.string()}));
  EXPECT_TRUE(built && built->exit.success()) << (built ? built->err : built.error());
  return deb;
}

TEST_F(InstallPackage, UnderAPackageRootThePackageGoesIntoThatRootOnlyAndKeepsTheScriptsChecks) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg installs into a root only for root";
  const fs::path root = dir_.path() / "root";
  for (const char* sub : {"var/lib/dpkg/info", "var/lib/dpkg/updates"}) fs::create_directories(root / sub);
  write_file(root / "var/lib/dpkg/status", "");
  const fs::path first = make_package(dir_.path(), "kavlud-agent", "1.0.0", "version one");
  const fs::path next = make_package(dir_.path(), "kavlud-agent", "1.0.1", "version two");
  const fs::path stranger = make_package(dir_.path(), "other-tool", "1.0.1", "not ours");

  LinuxInstallerOptions options;
  options.elevate = false;
  options.package_root = root;
  auto& system = platform::system_program_runner();
  LinuxPackageInstaller installer(system, env_, options);
  const InstallTarget target{"linux-x86_64-deb", root / "usr/bin/kavlud-agent", "deb"};
  for (const fs::path& package : {first, next}) {
    auto installed = installer.install_downloaded_package(target, release_for(package), package);
    ASSERT_TRUE(installed) << installed.error();
  }
  EXPECT_EQ(read_file(root / "usr/bin/kavlud-agent"), "version two");
  auto listed = system.run(command("/usr/bin/dpkg-query", {"--admindir=" + (root / "var/lib/dpkg").string(), "-W",
                                                           "-f=${Version}", "kavlud-agent"}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->out, "1.0.1");

  // The name check and the checksum check of the root-owned copy still run.
  EXPECT_EQ(installer.install_downloaded_package(target, release_for(stranger), stranger).error(),
            "Installation canceled or incomplete (exit status: 1): Unexpected package\n");
  EXPECT_EQ(installation_failed_error(system, command("/bin/sh", {"-c", privileged_script({next.string(),
                                                                                            std::string(64, '0'), "deb",
                                                                                            root.string()},
                                                                                           package_root_script_body())}))
                .error(),
            "Installation canceled or incomplete (exit status: 1): Update checksum mismatch\n");
  EXPECT_EQ(read_file(root / "usr/bin/kavlud-agent"), "version two");
  EXPECT_FALSE(fs::exists(root / "usr/bin/other-tool"));
}

TEST_F(InstallPackage, ThePackageScriptStopsAtAChecksumMismatchOrAnUnknownKind) {
  // Both stop before any package tool runs; the mismatch only copies the
  // file into its own mktemp folder under /var/tmp, which its trap removes.
  const fs::path file = dir_.path() / "artifact";
  write_file(file, "package");
  auto& runner = platform::system_program_runner();
  auto mismatch = installation_failed_error(
      runner, command("/bin/sh", {"-c", privileged_script({file.string(), std::string(64, '0'), "deb"}, kPackageScriptBody)}));
  EXPECT_EQ(mismatch.error(), "Installation canceled or incomplete (exit status: 1): Update checksum mismatch\n");
  auto kind = installation_failed_error(
      runner, command("/bin/sh", {"-c", privileged_script({file.string(), sha_of(file), "tar"}, kPackageScriptBody)}));
  EXPECT_EQ(kind.error(), "Installation canceled or incomplete (exit status: 1): ");
}

TEST_F(InstallPackage, SwapsAWritableAppImageDirectly) {
  FakeProgramRunner runner;
  LinuxPackageInstaller installer(runner, env_);
  const fs::path image = dir_.path() / "apps" / "Kavlud.AppImage";
  write_file(image, appimage_bytes("old"));
  ::chmod(image.c_str(), 0700);
  const fs::path file = dir_.path() / "download" / "artifact";
  write_file(file, appimage_bytes("new"));
  Release release = release_for(file);
  for (char& c : release.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(installer.install_downloaded_package({"linux-x86_64-appimage", image, "appimage"}, release, file));
  EXPECT_EQ(read_file(image), appimage_bytes("new"));
  EXPECT_EQ(fs::status(image).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  for (const auto& entry : fs::directory_iterator(image.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "Kavlud.AppImage");
  }
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(InstallPackage, AFolderThatCannotBeWrittenForOtherReasonsFailsWithoutAPrompt) {
  FakeProgramRunner runner;
  LinuxPackageInstaller installer(runner, env_);
  const fs::path file = dir_.path() / "artifact";
  write_file(file, "new");
  auto r = installer.replace_appimage(dir_.path() / "gone" / ".kavlud-update-x", file, release_for(file),
                                      {"linux-x86_64-appimage", dir_.path() / "gone" / "Kavlud.AppImage", "appimage"});
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(runner.calls().empty());
}

class AppImageScript : public ::testing::Test {
 protected:
  AppImageScript() {
    write_file(image_, appimage_bytes("old"));
    ::chmod(image_.c_str(), 0750);
    write_file(file_, appimage_bytes("new"));
    previous_ = sha_of(image_);
  }
  std::expected<void, std::string> run() {
    const std::string script = privileged_script(
        {file_.string(), sha_of(file_), image_.string(), previous_}, kAppImageScriptBody);
    platform::ProgramCall call = command("/usr/bin/pkexec", {"/bin/sh", "-c", script});
    return installation_failed_error(runner_, call);
  }
  TempDir dir_;
  fs::path image_ = dir_.path() / "opt" / "Kavlud.AppImage";
  fs::path file_ = dir_.path() / "download" / "artifact";
  std::string previous_;
  ShellForPkexec runner_;
};

TEST_F(AppImageScript, ReplacesTheImageKeepingItsModeAndLeavesNoStaging) {
  auto replaced = run();
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(read_file(image_), appimage_bytes("new"));
  EXPECT_EQ(fs::status(image_).permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  EXPECT_EQ(std::distance(fs::directory_iterator(image_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(AppImageScript, RefusesAnImageThatChangedOrBecameALink) {
  write_file(image_, appimage_bytes("changed meanwhile"));
  EXPECT_EQ(run().error(), "Installation canceled or incomplete (exit status: 1): Installed AppImage changed\n");
  EXPECT_EQ(read_file(image_), appimage_bytes("changed meanwhile"));

  const fs::path real = dir_.path() / "real.AppImage";
  write_file(real, appimage_bytes("old"));
  fs::remove(image_);
  fs::create_symlink(real, image_);
  EXPECT_EQ(run().error(), "Installation canceled or incomplete (exit status: 1): AppImage path changed\n");
  EXPECT_EQ(read_file(real), appimage_bytes("old"));
  EXPECT_EQ(std::distance(fs::directory_iterator(image_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(AppImageScript, RefusesADownloadThatChangedBeforeTheCopy) {
  const std::string script = privileged_script({file_.string(), std::string(64, '1'), image_.string(), previous_},
                                               kAppImageScriptBody);
  EXPECT_EQ(installation_failed_error(runner_, command("/usr/bin/pkexec", {"/bin/sh", "-c", script})).error(),
            "Installation canceled or incomplete (exit status: 1): Update checksum mismatch\n");
  EXPECT_EQ(read_file(image_), appimage_bytes("old"));
}

TEST_F(AppImageScript, APermissionDeniedFolderTakesThePrivilegedRoute) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write every folder";
  ::chmod(image_.parent_path().c_str(), 0555);
  LinuxPackageInstaller installer(runner_, FakeEnvironment{});
  auto r = installer.install_downloaded_package({"linux-x86_64-appimage", image_, "appimage"}, release_for(file_), file_);
  ::chmod(image_.parent_path().c_str(), 0755);
  ASSERT_EQ(runner_.calls.size(), 1u);
  EXPECT_EQ(runner_.calls[0].args[2],
            privileged_script({file_.string(), sha_of(file_), image_.string(), previous_}, kAppImageScriptBody));
  (void)r;
}

TEST(Relaunch, StartsTheInstalledProgramOnceThisProcessHasEndedWithoutHostVariables) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path program = dir.path() / "new version";
  write_file(program, "#!/bin/sh\n{ pwd; echo \"$# $1\"; env | grep -E '^KAVLUD_(HOST_|RELAUNCH_TEST_)' | sort; } > '" + out.string() +
                          ".tmp'; mv '" + out.string() + ".tmp' '" + out.string() + "'\n");
  ::chmod(program.c_str(), 0755);

  const pid_t waited_for = ::fork();
  if (waited_for == 0) {
    for (;;) ::pause();
  }
  for (const char* name : {"KAVLUD_HOST_SESSION", "KAVLUD_HOST_HANDOFF", "KAVLUD_HOST_VISIBLE", "KAVLUD_HOST_PRELOGIN",
                           "KAVLUD_HOST_HANDOFF_TOKEN"}) {
    ::setenv(name, "1", 1);
  }
  ::setenv("KAVLUD_RELAUNCH_TEST_KEPT", "yes", 1);
  FakeProgramRunner runner;
  FakeEnvironment env{{"TMPDIR", dir.path().string()}};
  LinuxInstallerOptions options;
  options.relaunch_after_pid = static_cast<std::uint32_t>(waited_for);
  LinuxPackageInstaller installer(runner, env, options);
  auto started = installer.relaunch_after_update({"linux-x86_64-appimage", program, "appimage"});
  for (const char* name : {"KAVLUD_HOST_SESSION", "KAVLUD_HOST_HANDOFF", "KAVLUD_HOST_VISIBLE", "KAVLUD_HOST_PRELOGIN",
                           "KAVLUD_HOST_HANDOFF_TOKEN", "KAVLUD_RELAUNCH_TEST_KEPT"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(started) << started.error();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(out));
  ::kill(waited_for, SIGKILL);
  int status = 0;
  ::waitpid(waited_for, &status, 0);
  // The whole file: it is written a line at a time.
  const std::string relaunched = dir.path().string() + "\n1 --after-update\nKAVLUD_RELAUNCH_TEST_KEPT=yes\n";
  EXPECT_TRUE(kavlud::testing::eventually_within([&] { return read_file(out) == relaunched; }, 10s)) << read_file(out);

  LinuxInstallerOptions broken;
  broken.shell = (dir.path() / "no-shell").string();
  LinuxPackageInstaller failing(runner, env, broken);
  EXPECT_EQ(failing.relaunch_after_update({"t", program, "appimage"}).error(),
            "Could not prepare to reopen the app: No such file or directory (os error 2). The update is installed; "
            "restart Kavlud to use it.");
}

}  // namespace
}  // namespace kavlud::update
