#include "framework/single_instance.h"
#include "fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

namespace vantiro::fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private runtime folder and an identifier no other test uses.
struct Place {
  vantiro::testing::TempDir folder{"vantiro-si"};  // made 0700 by mkdtemp
  fs::path dir = folder.path();
  vantiro::testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.string()};
  std::string id = "test.vantiro." + std::to_string(::getpid());
};

TEST(SingleInstance, SecondClaimHandsItsArgumentsToTheFirst) {
  Place place;
  asio::io_context io;  // outlives the listener that it serves
  SingleInstance::Outcome outcome{};
  auto first = SingleInstance::claim(place.id, {"vantiro"}, "/", outcome);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(outcome, SingleInstance::Outcome::Primary);

  auto work = asio::make_work_guard(io);
  std::promise<std::pair<std::vector<std::string>, std::string>> got;
  (*first)->serve(io, [&](std::vector<std::string> args, std::string cwd) { got.set_value({args, cwd}); });
  std::thread loop([&] { io.run(); });

  auto second = SingleInstance::claim(place.id, {"vantiro", "--x", "\xC3\xA9"}, "/srv/shop/books", outcome);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(outcome, SingleInstance::Outcome::HandedOver);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto [args, cwd] = f.get();
  EXPECT_EQ(args, (std::vector<std::string>{"vantiro", "--x", "\xC3\xA9"}));
  EXPECT_EQ(cwd, "/srv/shop/books");

  // After the clean-up nobody listens and the socket is gone: the next claim is primary.
  (*first)->cleanup();
  EXPECT_FALSE(fs::exists((*first)->socket_path()));
  auto third = SingleInstance::claim(place.id, {}, "/", outcome);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(outcome, SingleInstance::Outcome::Primary);
  work.reset();
  io.stop();
  loop.join();
}

TEST(SingleInstance, ManySimultaneousLaunchesLeaveExactlyOnePrimary) {
  Place place;
  constexpr int kLaunches = 20;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kLaunches; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      char c;
      ::close(go[1]);
      if (::read(go[0], &c, 1) < 0) _exit(3);
      SingleInstance::Outcome outcome{};
      auto r = SingleInstance::claim(place.id, {}, "/", outcome);
      if (!r) _exit(2);
      if (outcome == SingleInstance::Outcome::HandedOver) _exit(0);
      // The primary serves hand-overs for a while, then ends.
      static asio::io_context io;
      (*r)->serve(io, [](std::vector<std::string>, std::string) {});
      io.run_for(std::chrono::seconds(6));
      _exit(10);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // everybody starts at once
  int primaries = 0, handed = 0;
  for (pid_t pid : children) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 10) ++primaries;
    if (WEXITSTATUS(st) == 0) ++handed;
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(handed, kLaunches - 1);
}

TEST(SingleInstance, StaleSocketIsReplaced) {
  Place place;
  SingleInstance::Outcome outcome{};
  std::string path;
  {
    auto first = SingleInstance::claim(place.id, {}, "/", outcome);
    ASSERT_TRUE(first.has_value());
    path = (*first)->socket_path();
    // Dropped without clean-up, as a crashed copy leaves it.
  }
  ASSERT_TRUE(fs::exists(path));
  auto next = SingleInstance::claim(place.id, {}, "/", outcome);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(outcome, SingleInstance::Outcome::Primary);
}

TEST(SingleInstance, UnusablePlacesFailWithASentence) {
  Place place;
  SingleInstance::Outcome outcome{};
  // A socket path longer than the system allows.
  fs::path deep = place.dir / std::string(120, 'd');
  fs::create_directories(deep);
  ::chmod(deep.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  auto r = SingleInstance::claim(place.id, {}, "/", outcome);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("too long"), std::string::npos) << r.error();

  // Something that is not a socket lies where the socket goes: it is left alone.
  ::setenv("XDG_RUNTIME_DIR", place.dir.c_str(), 1);
  fs::path blocker = place.dir / (place.id + ".sock");
  fs::create_directory(blocker);
  r = SingleInstance::claim(place.id, {}, "/", outcome);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_directory(blocker));
}

TEST(SingleInstance, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  Place place;
  // The runtime folder is not private: the fallback under /tmp is used, and when that one
  // belongs to another user the claim fails rather than trusting it.
  ::chmod(place.dir.c_str(), 0755);
  std::string fallback = "/tmp/" + place.id + "-" + std::to_string(::getuid());
  fs::remove_all(fallback);
  ASSERT_EQ(::mkdir(fallback.c_str(), 0700), 0);
  ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
  SingleInstance::Outcome outcome{};
  auto r = SingleInstance::claim(place.id, {}, "/", outcome);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("not private"), std::string::npos) << r.error();
  fs::remove_all(fallback);
}

}  // namespace
}  // namespace vantiro::fw
