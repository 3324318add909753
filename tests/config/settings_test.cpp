// The built-in remote addresses of this build: loopback ones in a test or demo build, so that
// no test run can look a name up or reach another host; the product's https addresses in a
// release build.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "config/settings.h"

namespace vantiro {
namespace {

namespace settings = config::settings;

// Every remote address the build carries: the cloud address, the remote origins, the two
// update endpoints.
std::vector<std::string> built_in_addresses() {
  std::vector<std::string> out = {settings::kDefaultCloudUrl, settings::kUpdateEndpointProduct,
                                  settings::kUpdateEndpointMaker};
  std::string_view origins = settings::kRemoteOrigins;
  for (size_t at = 0; at <= origins.size();) {
    size_t semi = origins.find(';', at);
    if (semi == std::string_view::npos) semi = origins.size();
    out.emplace_back(origins.substr(at, semi - at));
    at = semi + 1;
  }
  return out;
}

// A literal IPv4 address in 127.0.0.0/8: reaching it needs no name lookup and never leaves
// the machine.
bool is_loopback_literal(const std::string& host) {
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

TEST(BuiltInAddresses, AreHttpsAndStayOnThisMachineUnlessThisIsARelease) {
  const auto addresses = built_in_addresses();
  ASSERT_EQ(addresses.size(), 6u) << settings::kRemoteOrigins;
  for (const auto& text : addresses) {
    auto url = parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->scheme(), "https") << text;
    if (settings::kRelease) {
      EXPECT_FALSE(is_loopback_literal(url->hostname())) << text;
    } else {
      EXPECT_TRUE(is_loopback_literal(url->hostname())) << text;
    }
  }
}

TEST(BuiltInAddresses, TheUpdateEndpointsKeepTheirPaths) {
  EXPECT_EQ(parse_url(settings::kUpdateEndpointProduct)->pathname(), "/download/latest.json");
  EXPECT_EQ(parse_url(settings::kUpdateEndpointMaker)->pathname(), "/vantiro/download/latest.json");
}

}  // namespace
}  // namespace vantiro
