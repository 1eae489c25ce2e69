#include "update/linux_installer.hpp"

#include "common/unique_fd.hpp"
#include "platform/text.hpp"
#include "update/sha256.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

namespace kavlud::update {
namespace {

constexpr std::size_t kMaxStderrChars = 2000;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return platform::to_utf8_lossy(path.native()); }


std::expected<std::filesystem::path, std::string> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec.value()));
  return out;
}

bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing "/"
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

// Copies all of `from` into `to`, in the kernel where it can.
std::expected<void, std::string> copy_contents(int from, int to) {
  for (;;) {
    const ssize_t n = ::sendfile(to, from, nullptr, std::size_t{1} << 30);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(platform::os_error_text(errno));
    break;
  }
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(platform::os_error_text(errno));
    if (n == 0) return {};
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(platform::os_error_text(errno));
      done += static_cast<std::size_t>(w);
    }
  }
}

}  // namespace

const std::string_view kPackageScriptBody =
    "set -eu\n"
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
    "export PATH\n"
    "umask 077\n"
    "source=$1 expected=$2 kind=$3\n"
    "case \"$kind\" in deb|rpm) ;; *) exit 1 ;; esac\n"
    "stage=$(mktemp -d /var/tmp/kavlud-update.XXXXXX)\n"
    "trap 'rm -rf \"$stage\"' EXIT HUP INT TERM\n"
    "package=\"$stage/update.$kind\"\n"
    "cp -- \"$source\" \"$package\"\n"
    "actual=$(sha256sum \"$package\"); actual=${actual%% *}\n"
    "[ \"$actual\" = \"$expected\" ] || { echo 'Update checksum mismatch' >&2; exit 1; }\n"
    "if [ \"$kind\" = deb ]; then\n"
    "    package_name=$(dpkg-deb -f \"$package\" Package)\n"
    "    case \"$package_name\" in kavlud|kavlud-agent) ;; *) echo 'Unexpected package' >&2; exit 1 ;; esac\n"
    "    DEBIAN_FRONTEND=noninteractive apt-get -y -o DPkg::Lock::Timeout=60 install \"$package\"\n"
    "else\n"
    "    package_name=$(rpm -qp --qf '%{NAME}' \"$package\")\n"
    "    case \"$package_name\" in kavlud|kavlud-agent) ;; *) echo 'Unexpected package' >&2; exit 1 ;; esac\n"
    "    if command -v dnf >/dev/null 2>&1; then\n"
    "        dnf -y install \"$package\"\n"
    "    elif command -v zypper >/dev/null 2>&1; then\n"
    "        zypper --non-interactive install \"$package\"\n"
    "    elif command -v apt-get >/dev/null 2>&1; then\n"
    "        # ALT is rpm based but uses apt-rpm, and ships neither dnf nor zypper.\n"
    "        apt-get -y install \"$package\"\n"
    "    else\n"
    "        echo 'RPM updates require dnf, zypper or apt-get' >&2\n"
    "        exit 1\n"
    "    fi\n"
    "fi\n";

const std::string_view kAppImageScriptBody =
    "set -eu\n"
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
    "export PATH\n"
    "umask 077\n"
    "source=$1 expected=$2 dest=$3 previous=$4\n"
    "[ -f \"$dest\" ] && [ ! -L \"$dest\" ] || { echo 'AppImage path changed' >&2; exit 1; }\n"
    "stage=$(mktemp -d \"$(dirname \"$dest\")/.kavlud-update.XXXXXX\")\n"
    "trap 'rm -rf \"$stage\"' EXIT HUP INT TERM\n"
    "cp -- \"$source\" \"$stage/update\"\n"
    "actual=$(sha256sum \"$stage/update\"); actual=${actual%% *}\n"
    "[ \"$actual\" = \"$expected\" ] || { echo 'Update checksum mismatch' >&2; exit 1; }\n"
    "actual=$(sha256sum \"$dest\"); actual=${actual%% *}\n"
    "[ \"$actual\" = \"$previous\" ] || { echo 'Installed AppImage changed' >&2; exit 1; }\n"
    "chown --reference=\"$dest\" \"$stage/update\"\n"
    "chmod --reference=\"$dest\" \"$stage/update\"\n"
    "mv -f -- \"$stage/update\" \"$dest\"\n";

std::string package_root_script_body() {
  constexpr std::string_view system_install =
      "    DEBIAN_FRONTEND=noninteractive apt-get -y -o DPkg::Lock::Timeout=60 install \"$package\"\n";
  std::string body(kPackageScriptBody);
  const auto at = body.find(system_install);
  // The root's database holds none of the libraries the program needs, so
  // dependencies are not checked against it.
  body.replace(at, system_install.size(),
               "    dpkg --root=\"$4\" --force-script-chrootless --force-not-root --force-depends --log=/dev/null -i "
               "\"$package\"\n");
  return body;
}

std::optional<std::string_view> build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return std::nullopt;
#endif
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string privileged_script(const std::vector<std::string>& args, std::string_view body) {
  std::string script = "set --";
  for (const auto& arg : args) script += " " + shell_quote(arg);
  script += ";\n";
  script += body;
  return script;
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(platform::os_error_text(errno));
  Sha256 digest;
  if (!digest.ok()) return std::unexpected("SHA-256 is not available");
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(platform::os_error_text(errno));
    if (n == 0) break;
    digest.update(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
  }
  return digest.hex_digest();
}

bool is_appimage_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::array<unsigned char, 11> head{};
  if (::pread(fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) return false;
  return head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F' && head[8] == 'A' && head[9] == 'I' &&
         (head[10] == 1 || head[10] == 2);
}

std::expected<void, std::string> installation_failed_error(platform::ProgramRunner& runner, const platform::ProgramCall& call) {
  auto result = runner.run(call);
  if (!result) return std::unexpected(result.error());
  if (result->exit.success()) return {};
  const std::string err = platform::to_utf8_lossy(result->err);
  return std::unexpected("Installation canceled or incomplete (" + result->exit.describe() +
                         "): " + std::string(platform::utf8_prefix(err, kMaxStderrChars)));
}

std::filesystem::path temporary_folder(const platform::Environment& env) {
  if (auto dir = env.get("TMPDIR"); dir && !dir->empty()) return *dir;
  return "/tmp";
}

LinuxPackageInstaller::LinuxPackageInstaller(platform::ProgramRunner& runner, const platform::Environment& env,
                                             LinuxInstallerOptions options)
    : runner_(runner), env_(env), options_(std::move(options)) {}

std::optional<std::filesystem::path> LinuxPackageInstaller::trusted_appimage(const std::filesystem::path& exe) const {
  const auto image = env_.get("APPIMAGE");
  const auto mount = env_.get("APPDIR");
  if (!image || !mount || image->empty() || mount->empty()) return std::nullopt;
  auto image_path = canonical_path(*image);
  auto mount_path = canonical_path(*mount);
  if (!image_path || !mount_path) return std::nullopt;
  // The AppImage runtime sets both for the program it starts from inside
  // the mounted image; a program started from elsewhere may have inherited
  // them from another AppImage and must not overwrite that one.
  if (!is_within(exe, *mount_path) || !is_appimage_file(*image_path)) return std::nullopt;
  return *image_path;
}

std::expected<InstallTarget, std::string> LinuxPackageInstaller::detect_install_kind() {
  if (!options_.architecture) {
    return std::unexpected("Automatic updates are not available for this processor architecture.");
  }
  std::error_code ec;
  const auto exe_link = std::filesystem::read_symlink(options_.self_exe, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec.value()));
  auto make = [&](std::string kind, std::filesystem::path path) {
    return InstallTarget{options_.platform + "-" + *options_.architecture + "-" + kind, std::move(path), kind};
  };
  auto exe = canonical_path(exe_link);
  if (!exe) return std::unexpected(exe.error());
  if (auto image = trusted_appimage(*exe)) return make("appimage", std::move(*image));

  platform::ProgramCall query;
  query.time_limit = options_.query_limit;
  query.program = options_.dpkg_query;
  query.args = {std::string("-S"), exe->native()};
  if (options_.package_root) {
    // The root's own database knows the program by its path inside the root.
    auto root = canonical_path(*options_.package_root);
    if (!root) return std::unexpected(root.error());
    if (!is_within(*exe, *root)) return std::unexpected(std::string(kNoSupportedInstallation));
    query.args = {"--admindir=" + (*root / "var/lib/dpkg").native(), "-S",
                  (std::filesystem::path("/") / exe->lexically_relative(*root)).native()};
  }
  if (auto result = runner_.run(query); result && result->exit.success()) {
    const std::string text = platform::to_utf8_lossy(result->out);
    for (const auto line : platform::split_lines(text)) {
      if (line.starts_with("kavlud:") || line.starts_with("kavlud-agent:")) return make("deb", *exe);
    }
  }
  query.program = options_.rpm;
  query.args = {"-qf", "--qf", "%{NAME}", exe->native()};
  if (auto result = runner_.run(query); result && result->exit.success()) {
    const std::string text = platform::to_utf8_lossy(result->out);
    const auto name = platform::trim_white_space(text);
    if (name == "kavlud-agent" || name == "kavlud") return make("rpm", *exe);
  }
  return std::unexpected(std::string(kNoSupportedInstallation));
}

platform::ProgramCall LinuxPackageInstaller::privileged_call(const std::string& script) const {
  platform::ProgramCall call;
  if (options_.elevate) {
    call.program = options_.pkexec;
    call.args = {options_.shell, "-c", script};
  } else {
    call.program = options_.shell;
    call.args = {"-c", script};
  }
  call.time_limit = options_.install_limit;
  call.own_group = true;
  return call;
}

std::expected<void, std::string> LinuxPackageInstaller::install_downloaded_package(
    const InstallTarget& target, const Release& release, const std::filesystem::path& downloaded) {
  const std::string expected = ascii_lower(release.sha256);
  auto digest = sha256_file_hex(downloaded);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != expected) return std::unexpected(std::string(kFileChangedAfterDownload));
  if (target.kind == "appimage") {
    const auto staged = target.path.parent_path() / (".kavlud-update-" + platform::random_uuid_v4());
    auto result = replace_appimage(staged, downloaded, release, target);
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
    return result;
  }
  const std::string script =
      options_.package_root
          ? privileged_script({path_text(downloaded), expected, target.kind, path_text(*options_.package_root)},
                              package_root_script_body())
          : privileged_script({path_text(downloaded), expected, target.kind}, kPackageScriptBody);
  return installation_failed_error(runner_, privileged_call(script));
}

std::expected<void, std::string> LinuxPackageInstaller::replace_appimage(const std::filesystem::path& staged,
                                                                         const std::filesystem::path& downloaded,
                                                                         const Release& release,
                                                                         const InstallTarget& target) {
  const std::string expected = ascii_lower(release.sha256);
  const UniqueFd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (out.get() < 0) {
    if (errno != EACCES && errno != EPERM) return std::unexpected(platform::os_error_text(errno));
    auto previous = sha256_file_hex(target.path);
    if (!previous) return std::unexpected(previous.error());
    const std::string script = privileged_script(
        {path_text(downloaded), expected, path_text(target.path), *previous}, kAppImageScriptBody);
    return installation_failed_error(runner_, privileged_call(script));
  }
  {
    const UniqueFd in(::open(downloaded.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return std::unexpected(platform::os_error_text(errno));
    if (auto copied = copy_contents(in.get(), out.get()); !copied) return copied;
  }
  if (::fchmod(out.get(), 0755) != 0) return std::unexpected(platform::os_error_text(errno));
  while (::fsync(out.get()) != 0) {
    if (errno != EINTR) return std::unexpected(platform::os_error_text(errno));
  }
  auto digest = sha256_file_hex(staged);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != expected) return std::unexpected(std::string(kFileChangedDuringInstallation));
  if (::rename(staged.c_str(), target.path.c_str()) != 0) return std::unexpected(platform::os_error_text(errno));
  return {};
}

std::expected<void, std::string> LinuxPackageInstaller::relaunch_after_update(const InstallTarget& target) {
  const std::uint32_t pid = options_.relaunch_after_pid.value_or(static_cast<std::uint32_t>(::getpid()));
  platform::DetachedCall call;
  call.program = options_.shell;
  call.argv = {options_.shell, "-c",
               "while kill -0 \"$1\" 2>/dev/null; do sleep 0.1; done; exec \"$2\" --after-update",
               "kavlud-relaunch", std::to_string(pid), target.path.native()};
  call.unset_env = {"KAVLUD_HOST_SESSION", "KAVLUD_HOST_HANDOFF", "KAVLUD_HOST_VISIBLE", "KAVLUD_HOST_PRELOGIN",
                    "KAVLUD_HOST_HANDOFF_TOKEN"};
  call.working_dir = temporary_folder(env_).native();
  if (auto started = platform::spawn_detached(call); !started) {
    // The new version is in place already; only the automatic reopening
    // failed.
    return std::unexpected("Could not prepare to reopen the app: " + started.error() +
                           ". The update is installed; restart Kavlud to use it.");
  }
  return {};
}

}  // namespace kavlud::update
