// A cloud run that falls back to the built-in address stays on this machine. Runs inside the
// offline launch test's network namespace (tests/main/offline_launch_test.sh), which names the
// file of the names looked up in VANTIRO_TEST_NAME_RECORD and where the built-in address's
// port is free to listen on; skipped anywhere else.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/url.h"
#include "harness.h"

namespace vantiro::testing {
namespace {

// Names in the record other than loopback ones.
std::vector<std::string> foreign_names(const std::string& record) {
  std::vector<std::string> out;
  std::istringstream in(read_text(record));
  for (std::string name; std::getline(in, name);) {
    if (name.empty() || name == "localhost" || name == "localhost." || name.ends_with(".localhost.")) continue;
    out.push_back(name);
  }
  return out;
}

TEST(BuiltInAddress, ACloudRunThatFallsBackToItLooksUpNoNameAndReachesOnlyThisMachine) {
  const char* record = std::getenv("VANTIRO_TEST_NAME_RECORD");
  if (record == nullptr) GTEST_SKIP() << "runs inside the offline launch test's network namespace";
  auto cloud = parse_url(VANTIRO_BUILT_IN_CLOUD_URL);
  ASSERT_TRUE(cloud);
  const uint16_t port = cloud->port_number().value_or(cloud->scheme() == "https" ? 443 : 80);
  // No VANTIRO_URL, one that is not an address, one that is not Unicode: each opens the
  // built-in address.
  const std::vector<std::map<std::string, std::string>> cases = {
      {}, {{"VANTIRO_URL", "not a url"}}, {{"VANTIRO_URL", "bad\xFF"}}};
  for (const auto& extra : cases) {
    SCOPED_TRACE(extra.empty() ? "<unset>" : extra.begin()->second);
    LoopbackListener listener(8, port);
    ASSERT_TRUE(listener.ok()) << "cannot listen on 127.0.0.1:" << port;
    Sandbox sandbox;
    auto env = extra;
    env["VANTIRO_RESOURCE_DIR"] = (sandbox.root() / "no-such-folder").string();
    auto app = launch_app(sandbox, env);
    // The page's load reaches this machine's listener, after no lookup of any name.
    EXPECT_TRUE(listener.connected_within(60s)) << VANTIRO_BUILT_IN_CLOUD_URL << "\n"
                                                << read_text(sandbox.root() / "app-output.log");
    EXPECT_EQ(foreign_names(record), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vantiro::testing
