#include "update/manifest.hpp"

#include "sign_release.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

namespace kavlud::update {
namespace {

using update_signer::KeyPair;
using Json = nlohmann::ordered_json;

const KeyPair& test_key() {
  static const KeyPair key = *update_signer::generate_key_pair();
  return key;
}
const KeyPair& other_key() {
  static const KeyPair key = *update_signer::generate_key_pair();
  return key;
}

constexpr std::string_view kTarget = "linux-x86_64-deb";
const std::string kSha(64, 'a');

Json release_json(std::string version = "1.2.3") {
  Json r;
  r["schema"] = 1;
  r["target"] = kTarget;
  r["version"] = version;
  r["url"] = "https://downloads.example/kavlud_1.2.3_amd64.deb";
  r["sha256"] = kSha;
  r["size"] = 1000;
  return r;
}

std::string b64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Json envelope(const std::string& payload, const KeyPair& key = test_key()) {
  return *update_signer::signed_envelope(key.private_pem, payload, kUpdateSignatureLabel);
}

Json manifest_with(const std::string& payload, std::string linux_version = "1.2.3") {
  Json m;
  m["schema"] = 1;
  m["targets"][std::string(kTarget)] = envelope(payload);
  m["linux"] = linux_version;
  return m;
}

std::expected<std::optional<Release>, std::string> check(const std::string& manifest,
                                                         std::string_view current = "0.1.0",
                                                         std::string_view target = kTarget) {
  return check_update_manifest(manifest, target, current, test_key().public_base64 + "\n");
}

std::string outcome(const std::expected<std::optional<Release>, std::string>& r) {
  if (!r) return r.error();
  return *r ? "release " + (*r)->version : "no update";
}

TEST(UpdateManifest, OffersASignedNewerRelease) {
  auto r = check(manifest_with(release_json().dump()).dump());
  ASSERT_TRUE(r && *r) << outcome(r);
  EXPECT_EQ(**r, (Release{1, std::string(kTarget), "1.2.3", "https://downloads.example/kavlud_1.2.3_amd64.deb", kSha,
                          1000, ""}));
  Json with_notes = release_json();
  with_notes["notes"] = "Fixes.";
  with_notes["unknown"] = {1, 2};
  auto noted = check(manifest_with(with_notes.dump()).dump());
  ASSERT_TRUE(noted && *noted);
  EXPECT_EQ((*noted)->notes, "Fixes.");
}

TEST(UpdateManifest, ManifestLevelOutcomes) {
  Json broken_other;
  broken_other["schema"] = 1;
  broken_other["targets"]["linux-x86_64-rpm"] = {{"payload", "!!!"}, {"signature", "???"}};
  broken_other["linux"] = "1.2.3";
  Json no_schema;
  no_schema["targets"][std::string(kTarget)] = envelope(release_json().dump());
  Json empty_targets = {{"schema", 1}, {"targets", Json::object()}};
  const struct {
    std::string manifest;
    std::string want;
  } cases[] = {
      {"{}", "no update"},
      {R"({"schema": 1})", "no update"},
      {R"({"schema": null, "targets": {}})", "no update"},
      {empty_targets.dump(), "no update"},
      {broken_other.dump(), "no update"},
      {R"({"schema": 2})", "Unsupported update format"},
      {R"({"schema": 2, "targets": {}})", "Unsupported update format"},
      {no_schema.dump(), "Unsupported update format"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check(c.manifest)), c.want) << c.manifest;
}

TEST(UpdateManifest, ReaderFailuresCarryTheReadersOwnDescription) {
  Json lacking;
  lacking["schema"] = 1;
  lacking["targets"][std::string(kTarget)] = envelope(release_json().dump());
  lacking["targets"]["other"] = {{"payload", b64("{}")}};
  for (const std::string& manifest :
       {lacking.dump(), std::string(R"({"schema": 1, "schema": 1})"), std::string("{} x"), std::string("[1]"),
        std::string(R"({"schema": -1})"), std::string(R"({"schema": 1.0})"), std::string(R"({"targets": null})"),
        std::string(R"({"linux": 5})"), std::string("not json")}) {
    auto r = check(manifest);
    ASSERT_FALSE(r) << manifest;
    EXPECT_NE(r.error(), kInvalidUpdateManifest) << manifest;
    EXPECT_FALSE(r.error().empty());
  }
}

TEST(UpdateManifest, ALaterEntryOfTheSameTargetReplacesTheEarlier) {
  const std::string good = envelope(release_json().dump()).dump();
  const std::string text = R"({"schema": 1, "linux": "1.2.3", "targets": {")" + std::string(kTarget) +
                           R"(": {"payload": "!", "signature": "!"}, ")" + std::string(kTarget) + "\": " + good + "}}";
  EXPECT_EQ(outcome(check(text)), "release 1.2.3");
}

TEST(UpdateManifest, EnvelopeAndSignatureFailures) {
  const std::string payload = release_json().dump();
  const Json good = envelope(payload);
  auto with = [&](std::string p, std::string s) {
    Json m = manifest_with(payload);
    m["targets"][std::string(kTarget)] = {{"payload", std::move(p)}, {"signature", std::move(s)}};
    return m.dump();
  };
  const std::string sig = good["signature"];
  const std::string pay = good["payload"];
  // A 63-byte signature is valid base64 that cannot verify.
  const std::string short_sig = b64(std::string(63, 'x'));
  Json tampered = release_json();
  tampered["size"] = 1001;
  const struct {
    std::string manifest;
    std::string want;
  } cases[] = {
      {with("%%%", "%%%"), "Invalid update manifest"},
      {with(" " + pay, sig), "Invalid update manifest"},
      {with(pay + "\n", sig), "Invalid update manifest"},
      {with(pay, "%%%"), "Invalid update signature"},
      {with(pay, sig + " "), "Invalid update signature"},
      {with(pay, short_sig), "Update signature verification failed"},
      {with(b64(tampered.dump()), sig), "Update signature verification failed"},
      {with(pay, envelope(payload, other_key())["signature"]), "Update signature verification failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check(c.manifest)), c.want) << c.manifest;

  const std::string manifest = manifest_with(payload).dump();
  EXPECT_EQ(outcome(check_update_manifest(manifest, kTarget, "0.1.0", "not base64!")), "Invalid update key");
  EXPECT_EQ(outcome(check_update_manifest(manifest, kTarget, "0.1.0", b64(std::string(31, 'k')))),
            "Update signature verification failed");
  EXPECT_EQ(outcome(check_update_manifest(manifest, kTarget, "0.1.0", " \n\t" + test_key().public_base64 + "\n\n")),
            "release 1.2.3");
  // The label is part of what is signed.
  EXPECT_EQ(outcome(check_update_manifest(manifest, kTarget, "0.1.0", test_key().public_base64, "OTHER-LABEL-0001\n")),
            "Update signature verification failed");
}

TEST(UpdateManifest, ReleaseRecordRules) {
  auto signed_release = [](const std::function<void(Json&)>& change) {
    Json r = release_json();
    change(r);
    return outcome(check(manifest_with(r.dump()).dump()));
  };
  auto signed_text = [](const std::string& payload) { return outcome(check(manifest_with(payload).dump())); };
  const std::string mismatch(kUpdateMismatch);
  EXPECT_EQ(signed_text(R"({"schema": 1})"), "Invalid update manifest");
  EXPECT_EQ(signed_text(release_json().dump() + " x"), "Invalid update manifest");
  EXPECT_EQ(signed_text("\xff\xfe"), "Invalid update manifest");
  EXPECT_EQ(signed_release([](Json& r) { r["size"] = -1; }), "Invalid update manifest");
  EXPECT_EQ(signed_release([](Json& r) { r["size"] = 1.5; }), "Invalid update manifest");
  EXPECT_EQ(signed_release([](Json& r) { r["notes"] = nullptr; }), "Invalid update manifest");
  EXPECT_EQ(signed_release([](Json& r) { r["url"] = "not a url"; }), "Invalid update URL");
  EXPECT_EQ(signed_release([](Json& r) {
              r["url"] = "/relative/path";
              r["schema"] = 2;
            }),
            "Invalid update URL");

  const struct {
    std::function<void(Json&)> change;
    std::string want;
  } cases[] = {
      {[](Json& r) { r["schema"] = 2; }, mismatch},
      {[](Json& r) { r["target"] = "linux-x86_64-rpm"; }, mismatch},
      {[](Json& r) { r["url"] = "http://downloads.example/k.deb"; }, mismatch},
      {[](Json& r) { r["url"] = "ftp://downloads.example/k.deb"; }, mismatch},
      {[](Json& r) { r["url"] = "https://user@downloads.example/k.deb"; }, mismatch},
      {[](Json& r) { r["url"] = "https://:secret@downloads.example/k.deb"; }, mismatch},
      {[](Json& r) { r["url"] = "https://@downloads.example/k.deb"; }, "release 1.2.3"},
      {[](Json& r) { r["url"] = "HTTPS://downloads.example/k.deb"; }, "release 1.2.3"},
      {[](Json& r) { r["size"] = 0; }, mismatch},
      {[](Json& r) { r["size"] = 2147483649ull; }, mismatch},
      {[](Json& r) { r["size"] = 1; }, "release 1.2.3"},
      {[](Json& r) { r["size"] = 2147483648ull; }, "release 1.2.3"},
      {[](Json& r) { r["sha256"] = std::string(63, 'a'); }, mismatch},
      {[](Json& r) { r["sha256"] = std::string(63, 'a') + "g"; }, mismatch},
      {[](Json& r) { r["sha256"] = std::string(64, 'F'); }, "release 1.2.3"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(signed_release(cases[i].change), cases[i].want) << i;

  for (const std::string version : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-beta", " 1.2.3", "v1.2.3"}) {
    EXPECT_EQ(outcome(check(manifest_with(release_json(version).dump(), version).dump())), mismatch) << version;
  }
  Json upper = release_json();
  upper["sha256"] = std::string(32, 'A') + std::string(32, 'b');
  auto r = check(manifest_with(upper.dump()).dump());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->sha256, std::string(32, 'A') + std::string(32, 'b'));
}

TEST(UpdateManifest, OffersOnlyTheVersionThePlatformFieldNamesWhenNewer) {
  const std::string payload = release_json().dump();
  Json absent = manifest_with(payload);
  absent.erase("linux");
  Json null_field = manifest_with(payload);
  null_field["linux"] = nullptr;
  const struct {
    std::string manifest;
    std::string current;
    std::string want;
  } cases[] = {
      {absent.dump(), "0.1.0", "no update"},
      {null_field.dump(), "0.1.0", "no update"},
      {manifest_with(payload, "1.2.4").dump(), "0.1.0", "no update"},
      {manifest_with(payload).dump(), "1.2.3", "no update"},
      {manifest_with(payload).dump(), "2.0.0", "no update"},
      {manifest_with(payload).dump(), "0.1.0-dev", "no update"},
      {manifest_with(payload).dump(), "1.2.2", "release 1.2.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check(c.manifest, c.current)), c.want) << c.manifest;
}

TEST(UpdateManifest, ThePlatformIsTheTargetNameUpToItsFirstHyphen) {
  auto manifest_for = [](const std::string& target, const std::string& field) {
    Json r = release_json();
    r["target"] = target;
    Json m;
    m["schema"] = 1;
    m["targets"][target] = envelope(r.dump());
    m[field] = "1.2.3";
    return m.dump();
  };
  EXPECT_EQ(outcome(check(manifest_for("linux", "linux"), "0.1.0", "linux")), "release 1.2.3");
  EXPECT_EQ(outcome(check(manifest_for("windows-x86_64-msi", "windows"), "0.1.0", "windows-x86_64-msi")),
            "release 1.2.3");
  EXPECT_EQ(outcome(check(manifest_for("windows-x86_64-msi", "linux"), "0.1.0", "windows-x86_64-msi")), "no update");
  EXPECT_EQ(outcome(check(manifest_for("haiku-x86_64-pkg", "haiku"), "0.1.0", "haiku-x86_64-pkg")), "no update");
  EXPECT_EQ(outcome(check(manifest_for("Linux-x86_64-deb", "linux"), "0.1.0", "Linux-x86_64-deb")), "no update");
}

TEST(Versions, ParseOnlyThreePlainNumbers) {
  EXPECT_EQ(parse_version("0.0.0"), (Version{0, 0, 0}));
  EXPECT_EQ(parse_version("18446744073709551615.0.18446744073709551615"),
            (Version{18446744073709551615ull, 0, 18446744073709551615ull}));
  for (const char* bad : {"18446744073709551616.0.0", "1.18446744073709551616.0", "1..3", "1.2.", ".1.2", "1.2",
                          "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-beta", "1.2.3+build", " 1.2.3", "1.2.3 ", "v1.2.3",
                          "+1.2.3", "-1.2.3", "", "1.2.x", "١.2.3"}) {
    EXPECT_EQ(parse_version(bad), std::nullopt) << bad;
  }
}

TEST(Versions, OrderByMajorMinorPatch) {
  const struct {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.9", true}, {"0.0.1", "0.0.0", true},  {"2.0.0", "1.99.99", true},
      {"1.2.3", "1.2.3", false}, {"1.2.2", "1.2.3", false}, {"1.2.4", "1.2.3-dev", false},
      {"x", "0.0.0", false},     {"0.1.1", "0.1.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate;
}

}  // namespace
}  // namespace kavlud::update
