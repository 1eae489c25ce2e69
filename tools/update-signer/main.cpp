// kavlud-sign-update: signs release entries of the update manifest.
//
//   kavlud-sign-update generate-key <private-key.pem>
//       writes a new Ed25519 private key (mode 0600) and prints its public
//       key, the value the build takes as KAVLUD_UPDATE_PUBLIC_KEY.
//   kavlud-sign-update sign --key <private-key.pem> --target <target>
//       --version <x.y.z> --url <https URL> --file <package>
//       [--notes <text>] [--manifest <current version.json>] [--output <file>]
//       adds (or replaces) the signed entry of <target>, sets "schema" to 1
//       and the target's platform version, and writes the manifest.

#include "sign_release.hpp"
#include "update/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

int usage() {
  std::cerr << "usage: kavlud-sign-update generate-key <private-key.pem>\n"
               "       kavlud-sign-update sign --key <pem> --target <target> --version <x.y.z> --url <https-url>\n"
               "                               --file <package> [--notes <text>] [--manifest <in>] [--output <out>]\n";
  return 2;
}

bool read_all(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

int generate(const std::string& path) {
  auto pair = kavlud::update_signer::generate_key_pair();
  if (!pair) {
    std::cerr << "kavlud-sign-update: " << pair.error() << "\n";
    return 1;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::cerr << "kavlud-sign-update: cannot create " << path << " (it must not exist yet)\n";
    return 1;
  }
  const bool written = ::write(fd, pair->private_pem.data(), pair->private_pem.size()) ==
                       static_cast<ssize_t>(pair->private_pem.size());
  ::close(fd);
  if (!written) {
    std::cerr << "kavlud-sign-update: cannot write " << path << "\n";
    return 1;
  }
  std::cout << pair->public_base64 << "\n";
  return 0;
}

int sign(const std::map<std::string, std::string>& options) {
  for (const char* required : {"--key", "--target", "--version", "--url", "--file"}) {
    if (!options.contains(required)) return usage();
  }
  std::string pem;
  if (!read_all(options.at("--key"), pem)) {
    std::cerr << "kavlud-sign-update: cannot read the key\n";
    return 1;
  }
  if (!kavlud::update::parse_version(options.at("--version"))) {
    std::cerr << "kavlud-sign-update: the version must read major.minor.patch\n";
    return 1;
  }
  auto digest = kavlud::update_signer::digest_file(options.at("--file"));
  if (!digest) {
    std::cerr << "kavlud-sign-update: " << digest.error() << "\n";
    return 1;
  }
  nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
  if (auto in = options.find("--manifest"); in != options.end()) {
    std::string text;
    if (!read_all(in->second, text)) {
      std::cerr << "kavlud-sign-update: cannot read " << in->second << "\n";
      return 1;
    }
    manifest = nlohmann::ordered_json::parse(text, nullptr, false);
    if (manifest.is_discarded()) {
      std::cerr << "kavlud-sign-update: " << in->second << " is not JSON\n";
      return 1;
    }
  }
  kavlud::update_signer::ReleaseFields release;
  release.target = options.at("--target");
  release.version = options.at("--version");
  release.url = options.at("--url");
  release.sha256 = digest->sha256;
  release.size = digest->size;
  if (auto notes = options.find("--notes"); notes != options.end()) release.notes = notes->second;
  auto signed_manifest =
      kavlud::update_signer::add_release(std::move(manifest), pem, release, kavlud::update::kUpdateSignatureLabel);
  if (!signed_manifest) {
    std::cerr << "kavlud-sign-update: " << signed_manifest.error() << "\n";
    return 1;
  }
  const std::string text = signed_manifest->dump(2) + "\n";
  if (auto out = options.find("--output"); out != options.end()) {
    std::ofstream file(out->second, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) {
      std::cerr << "kavlud-sign-update: cannot write " << out->second << "\n";
      return 1;
    }
  } else {
    std::cout << text;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "generate-key") return generate(argv[2]);
  if (argc < 2 || std::string(argv[1]) != "sign" || (argc - 2) % 2 != 0) return usage();
  std::map<std::string, std::string> options;
  for (int i = 2; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  return sign(options);
}
