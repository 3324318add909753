// The release manifest: what a well-formed one gives, and a clear error for each bad one.

#include <gtest/gtest.h>

#include <string>

#include "framework/update_facility/manifest.h"
#include "update_fixtures.h"

namespace vantiro::testing {
namespace {

const std::string kSig = "untrusted comment: x\nRUT\ntrusted comment: y\nZZZ\n";

// Checks that a well-formed manifest gives its version, notes, date and the package of each
// platform.
TEST(Manifest, ReadsVersionNotesDateAndPackages) {
  auto m = fw::parse_manifest(manifest_json("0.5.78", "Faster receipts.", "https://127.0.0.1:1/p.tar.gz", kSig));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version_text, "0.5.78");
  EXPECT_EQ(m->notes, "Faster receipts.");
  // This date is not among the arguments, so it is what manifest_json itself writes.
  EXPECT_EQ(m->pub_date, "2026-12-16T09:00:00Z");
  ASSERT_TRUE(m->platforms.contains("linux-x86_64"));
  EXPECT_EQ(m->platforms.at("linux-x86_64").url, "https://127.0.0.1:1/p.tar.gz");
  // The parsed signature comes back as exactly the text that manifest_json was given.
  EXPECT_EQ(m->platforms.at("linux-x86_64").signature, kSig);

  // A prerelease version is accepted, and null notes and a null date both read as absent.
  auto bare = fw::parse_manifest(
      R"({"version":"1.0.0-rc.1","notes":null,"pub_date":null,"platforms":{"linux-x86_64":{"url":"https://h/p","signature":"eA=="}}})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->pub_date);
}

TEST(Manifest, RefusesBadManifestsWithAClearError) {
  // `p` is a valid platforms member, so each case that uses it fails only on the field it changes.
  const std::string p = R"("platforms":{"linux-x86_64":{"url":"https://h/p","signature":"eA=="}})";
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {"", "The release manifest is not valid JSON."},
      {"<html>502 Bad Gateway</html>", "The release manifest is not valid JSON."},
      {R"({"version":"0.5.78",)", "The release manifest is not valid JSON."},
      {"[1,2]", "The release manifest is not a JSON object."},
      {"{" + p + "}", "The release manifest has no version."},
      {R"({"version":578,)" + p + "}", "The release manifest has no version."},
      {R"({"version":"v0.5.78",)" + p + "}", "The release manifest's version \"v0.5.78\" is not a semantic version."},
      {R"({"version":"0.5",)" + p + "}", "The release manifest's version \"0.5\" is not a semantic version."},
      {R"({"version":"0.5.78","notes":["a"],)" + p + "}", "The release manifest's notes are not text."},
      {R"({"version":"0.5.78","pub_date":"yesterday",)" + p + "}",
       "The release manifest's publication date is not an RFC 3339 date."},
      {R"({"version":"0.5.78"})", "The release manifest names no platform packages."},
      {R"({"version":"0.5.78","platforms":{}})", "The release manifest names no platform packages."},
      {R"({"version":"0.5.78","platforms":{"linux-x86_64":"https://h/p"}})",
       "The release manifest's package for linux-x86_64 is not a JSON object."},
      {R"({"version":"0.5.78","platforms":{"linux-x86_64":{"signature":"eA=="}}})",
       "The release manifest's package for linux-x86_64 has no address."},
      {R"({"version":"0.5.78","platforms":{"linux-x86_64":{"url":"http://h/p","signature":"eA=="}}})",
       "The release manifest's package for linux-x86_64 is not at an https address."},
      {R"({"version":"0.5.78","platforms":{"linux-x86_64":{"url":"file:///tmp/p","signature":"eA=="}}})",
       "The release manifest's package for linux-x86_64 is not at an https address."},
      {R"({"version":"0.5.78","platforms":{"linux-x86_64":{"url":"https://h/p"}}})",
       "The release manifest's package for linux-x86_64 has no signature."},
      {R"({"version":"0.5.78","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"%%%"}}})",
       "The release manifest's package for linux-x86_64 has a signature that is not Base64 text."},
      {std::string(R"({"version":"0.5.78","notes":")") + std::string(1 << 20, 'n') + "\"," + p + "}",
       "The release manifest is larger than 1 MiB."},
  };
  // Each error text must match exactly, and a failure message shows only the first 80 characters
  // of the input.
  for (const auto& c : cases) {
    auto m = fw::parse_manifest(c.json);
    ASSERT_FALSE(m) << c.json.substr(0, 80);
    EXPECT_EQ(m.error(), c.error) << c.json.substr(0, 80);
  }
}

// The manifest is not signed and may be a megabyte: a version longer than 256 bytes is
// refused, and a refusal quotes at most 80 characters or 3 lines of what it holds.
TEST(Manifest, LongTextIsRefusedAndQuotedByItsStart) {
  const std::string p = R"("platforms":{"linux-x86_64":{"url":"https://h/p","signature":"eA=="}})";
  // This byte sequence marks where a quoted value was cut short.
  const std::string ellipsis = "\xE2\x80\xA6";
  auto with_version = [&](const std::string& v) { return R"({"version":")" + v + "\"," + p + "}"; };
  // This is 1,048,576 minus 200 bytes, which keeps each JSON text within kMaxManifestBytes
  // (checked below), so the length rule refuses these cases and the size rule does not.
  const std::string megabyte((1 << 20) - 200, 'a');
  // This is 7 + 249 = 256 bytes, exactly the limit, so adding one character gives the 257-byte
  // case that is refused.
  const std::string at_most = "0.5.99-" + std::string(256 - 7, 'a');
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // empty: accepted
  } cases[] = {
      {"a valid version of a megabyte", with_version("0.5.99-" + megabyte),
       "The release manifest's version \"0.5.99-" + std::string(73, 'a') + ellipsis + "\" is longer than 256 bytes."},
      {"an invalid version of a megabyte", with_version("v" + megabyte),
       "The release manifest's version \"v" + std::string(79, 'a') + ellipsis + "\" is longer than 256 bytes."},
      {"a valid version of 257 bytes", with_version(at_most + "a"),
       "The release manifest's version \"0.5.99-" + std::string(73, 'a') + ellipsis + "\" is longer than 256 bytes."},
      {"a valid version of 256 bytes", with_version(at_most), ""},
      {"an invalid version of 200 characters", with_version("0.5.99_" + std::string(193, 'b')),
       "The release manifest's version \"0.5.99_" + std::string(73, 'b') + ellipsis + "\" is not a semantic version."},
      {"an invalid version of many lines", with_version("0.5\\n1\\n2\\n3\\n4"),
       "The release manifest's version \"0.5\n1\n2" + ellipsis + "\" is not a semantic version."},
      {"a platform name of a megabyte", R"({"version":"0.5.78","platforms":{")" + megabyte + R"(":"https://h/p"}})",
       "The release manifest's package for " + std::string(80, 'a') + ellipsis + " is not a JSON object."},
  };
  for (const auto& c : cases) {
    ASSERT_LE(c.json.size(), fw::kMaxManifestBytes) << c.name;
    auto m = fw::parse_manifest(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.name << ": " << m.error();
      // The only accepted case is the 256-byte version, and it comes back unchanged.
      EXPECT_EQ(m->version_text, at_most) << c.name;
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error(), c.error) << c.name;
    }
  }
}

TEST(Manifest, Rfc3339Dates) {
  // Accepted forms: a plain Z, fractional seconds with a +05:30 offset, and a lowercase t with a
  // -00:00 offset.
  for (const char* ok : {"2026-12-16T09:00:00Z", "2026-12-16T09:00:00.123+05:30", "2026-01-01t00:00:00-00:00"}) {
    EXPECT_TRUE(fw::is_rfc3339(ok)) << ok;
  }
  // Refused in order: a date with no time, month 13, a space for T, no offset, a dot with no
  // digits, and an offset without a colon.
  for (const char* bad : {"2026-12-16", "2026-13-01T00:00:00Z", "2026-12-16 09:00:00Z", "2026-12-16T09:00:00",
                          "2026-12-16T09:00:00.Z", "2026-12-16T09:00:00+0530"}) {
    EXPECT_FALSE(fw::is_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantiro::testing
