// ferrit's Wayland wire client on a real socket: against compositors the test scripts byte by
// byte (descriptors passed along, streams that lie, stall or flood), against the tests' own
// compositor speaking the wlr protocol, the standard one or both, and against a headless sway
// with wl-copy owning the clipboard.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ferrit/linux/linux_process.h"
#include "ferrit/linux/wayland/wayland_client.h"
#include "files.h"
#include "process.h"
#include "fake_compositor_process.h"
#include "passing.h"
#include "wayland_compositor.h"
#include "wayland_messages.h"
#include "wl_copy.h"

namespace {

using namespace ferrit::wire;
using namespace waylandtest;

// The bound each exchange is given in these tests, and what a failure may take beyond it.
constexpr std::int64_t kBoundMilliseconds = 300;
constexpr std::int64_t kMarginMilliseconds = 700;
// The ids the client gives its objects, in the order of a read.
constexpr std::uint32_t kRegistry = 2;
constexpr std::uint32_t kFirstCallback = 3;
constexpr std::uint32_t kDevice = 6;
constexpr std::uint32_t kSecondCallback = 7;
constexpr std::uint32_t kThirdCallback = 8;
constexpr std::uint32_t kOffer = kFirstServerId;

// The registry's answer of a compositor with a seat and the wlr manager, and the first round
// trip's end.
Bytes registry_answer() {
  return joined({message(kRegistry, kRegistryGlobal, {word(1), text("wl_seat"), word(7)}),
                 message(kRegistry, kRegistryGlobal, {word(2), text("zwlr_data_control_manager_v1"), word(2)}),
                 message(kFirstCallback, kCallbackDone, {word(1)})});
}

// A compositor of the test's own: a listening socket, the one connection it accepts, and the
// bytes the test makes it send.
class ScriptedCompositor {
 public:
  ScriptedCompositor() {
    path_ = scratch_.file("compositor");
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(ferrit::compositor_address(path_.c_str(), nullptr, &address_));
    EXPECT_EQ(::bind(listening_, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
    EXPECT_EQ(::listen(listening_, 4), 0);
  }
  ~ScriptedCompositor() {
    if (connection_ >= 0) ::close(connection_);
    ::close(listening_);
  }
  const sockaddr_un& address() const { return address_; }
  // Takes the client's connection, made before.
  void accept_client() { connection_ = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC); }
  // Sends `bytes`, with `passed` (unless -1) on their first byte.
  void send(const Bytes& bytes, int passed = -1) {
    EXPECT_EQ(testsupport::send_with_descriptor(connection_, bytes.data(), bytes.size(), passed, MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads what the client sent until a descriptor comes with it; the descriptor, or -1.
  int receive_descriptor(Bytes* bytes) {
    for (;;) {
      unsigned char buffer[4096];
      iovec data{buffer, sizeof buffer};
      alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 4)];
      msghdr header{};
      header.msg_iov = &data;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      pollfd watched{connection_, POLLIN, 0};
      if (::poll(&watched, 1, 2000) <= 0) return -1;
      ssize_t got = ::recvmsg(connection_, &header, MSG_CMSG_CLOEXEC);
      if (got <= 0) return -1;
      bytes->insert(bytes->end(), buffer, buffer + got);
      cmsghdr* rights = CMSG_FIRSTHDR(&header);
      if (rights != nullptr && rights->cmsg_type == SCM_RIGHTS) {
        int descriptor;
        std::memcpy(&descriptor, CMSG_DATA(rights), sizeof descriptor);
        return descriptor;
      }
    }
  }
  int connection() const { return connection_; }
  void hang_up() {
    ::close(connection_);
    connection_ = -1;
  }

 private:
  testsupport::ScratchDirectory scratch_;
  std::string path_;
  sockaddr_un address_{};
  int listening_ = -1;
  int connection_ = -1;
};

std::int64_t bound() { return ferrit::now_milliseconds() + kBoundMilliseconds; }

TEST(WaylandClient, ClosesEveryDescriptorTheCompositorPasses) {
  ScriptedCompositor compositor;
  ferrit::WaylandClient client;
  ASSERT_TRUE(client.connect(compositor.address(), bound()));
  compositor.accept_client();
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  compositor.send(registry_answer(), pipe_ends[1]);
  ASSERT_TRUE(request_registry(&client.session()));
  EXPECT_TRUE(client.round_trip(bound()));
  EXPECT_TRUE(can_read_clipboard(client.session()));
  // With our copy of the write end closed too, the read end sees its end at once.
  ::close(pipe_ends[1]);
  pollfd watched{pipe_ends[0], POLLIN, 0};
  ASSERT_EQ(::poll(&watched, 1, 0), 1) << "a copy of the write end is still open";
  char byte;
  EXPECT_EQ(::read(pipe_ends[0], &byte, 1), 0);
  ::close(pipe_ends[0]);
}

TEST(WaylandClient, FailsInTimeOnACompositorThatLiesStallsOrLeaves) {
  struct StreamCase {
    std::string name;
    Bytes bytes;
    bool hang_up;
  };
  const Bytes whole = registry_answer();
  const Bytes partial(whole.begin(), whole.end() - 2);
  const StreamCase cases[] = {
      {"a size that cannot be a message's", {1, 0, 0, 0, 0, 0, 6, 0}, false},
      {"a size beyond the largest message", {1, 0, 0, 0, 0, 0, 0x20, 0x10}, false},
      {"a fatal error", message(kDisplayId, kDisplayError, {word(kRegistry), word(1), text("refused")}), false},
      {"a string without its NUL", joined({{2, 0, 0, 0, 0, 0, 16, 0, 5, 0, 0, 0}, {'a', 'b', 'c', 'd', 'e', 'f', 0, 0}}),
       false},
      {"nothing at all", {}, false},
      {"the answer cut short, then nothing", partial, false},
      {"the connection closed", {}, true},
      {"the answer cut short, then closed", partial, true},
  };
  for (const StreamCase& row : cases) {
    SCOPED_TRACE(row.name);
    ScriptedCompositor compositor;
    ferrit::WaylandClient client;
    ASSERT_TRUE(client.connect(compositor.address(), bound()));
    compositor.accept_client();
    if (!row.bytes.empty()) compositor.send(row.bytes);
    if (row.hang_up) compositor.hang_up();
    ASSERT_TRUE(request_registry(&client.session()));
    std::int64_t start = ferrit::now_milliseconds();
    EXPECT_FALSE(client.round_trip(start + kBoundMilliseconds));
    EXPECT_LT(ferrit::now_milliseconds() - start, kBoundMilliseconds + kMarginMilliseconds);
    EXPECT_FALSE(client.healthy() && client.session().callback_done);
  }
}

TEST(WaylandClient, StopsTakingAFloodOfEventsAtItsBound) {
  ScriptedCompositor compositor;
  ferrit::WaylandClient client;
  ASSERT_TRUE(client.connect(compositor.address(), bound()));
  compositor.accept_client();
  // Events of an object the client does not know, without end, until the client goes.
  std::atomic<bool> stop{false};
  int connection = compositor.connection();
  std::thread flood([&] {
    Bytes many;
    for (int index = 0; index < 256; ++index) {
      Bytes one = message(99, 0, {word(1), word(2), word(3)});
      many.insert(many.end(), one.begin(), one.end());
    }
    while (!stop && ::send(connection, many.data(), many.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  ASSERT_TRUE(request_registry(&client.session()));
  std::int64_t start = ferrit::now_milliseconds();
  EXPECT_TRUE(client.take_arrived(start + kBoundMilliseconds));
  EXPECT_LT(ferrit::now_milliseconds() - start, kBoundMilliseconds + kMarginMilliseconds);
  // One read's worth is taken, and the caller gets its turn back whatever bound it gave.
  constexpr std::int64_t kFarBoundMilliseconds = 20000;
  start = ferrit::now_milliseconds();
  EXPECT_TRUE(client.take_some(start + kFarBoundMilliseconds));
  EXPECT_LT(ferrit::now_milliseconds() - start, kFarBoundMilliseconds / 2);
  start = ferrit::now_milliseconds();
  EXPECT_FALSE(client.round_trip(start + kBoundMilliseconds));
  EXPECT_LT(ferrit::now_milliseconds() - start, kBoundMilliseconds + kMarginMilliseconds);
  stop = true;
  ::shutdown(connection, SHUT_RDWR);
  flood.join();
}

TEST(WaylandClient, PassesThePipesWriteEndWithTheReceiveRequest) {
  ScriptedCompositor compositor;
  ferrit::WaylandClient client;
  Session& session = client.session();
  ASSERT_TRUE(client.connect(compositor.address(), bound()));
  compositor.accept_client();
  compositor.send(registry_answer());
  ASSERT_TRUE(request_registry(&session));
  ASSERT_TRUE(client.round_trip(bound()));
  compositor.send(joined({message(kDevice, kDeviceDataOffer, {word(kOffer)}), message(kOffer, kOfferOffer, {text("text/plain")}),
                          message(kDevice, kDeviceSelection, {word(kOffer)}), message(kSecondCallback, kCallbackDone, {word(2)})}));
  ASSERT_TRUE(request_device(&session));
  ASSERT_EQ(session.device, kDevice);
  ASSERT_TRUE(client.round_trip(bound()));
  ASSERT_TRUE(hold_current(&session));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_TRUE(client.send_receive(ends[1], bound()));
  ::close(ends[1]);
  Bytes sent;
  int passed = compositor.receive_descriptor(&sent);
  ASSERT_GE(passed, 0);
  // The descriptor came with the receive request, followed only by the round trip's request
  // that the compositor answers while the text is read.
  Bytes expected = joined({message(kOffer, kOfferReceive, {text("text/plain")}),
                           message(kDisplayId, kDisplaySync, {word(kThirdCallback)})});
  ASSERT_GE(sent.size(), expected.size());
  EXPECT_EQ(Bytes(sent.end() - static_cast<long>(expected.size()), sent.end()), expected);
  ASSERT_EQ(::write(passed, "owner", 5), 5);
  ::close(passed);
  char buffer[16];
  EXPECT_EQ(::read(ends[0], buffer, sizeof buffer), 5);
  EXPECT_EQ(::read(ends[0], buffer, sizeof buffer), 0);
  ::close(ends[0]);
}

// ---- The wire client alone against compositors of ours and a real one ----------------------

testsupport::RunResult run_probe(const std::vector<std::string>& environment) {
  testsupport::RunOptions options;
  options.environment = environment;
  options.timeout_seconds = 20;
  return testsupport::run_program(WAYLAND_CLIENT_PROBE_PATH, {"wayland_client_probe"}, options);
}

TEST(WaylandClientEndToEnd, ReadsThroughTheStandardProtocolWhereOfferedAndTheWlrOneOtherwise) {
  struct ProtocolCase {
    std::string name;
    const char* mode;  // the fake compositor's
    std::string text;
    std::string bound;
  };
  const ProtocolCase cases[] = {
      {"wlr only", "wlr", "from wlr", "wlr"},
      {"ext only", "ext", "from ext", "ext"},
      {"both", "both", "from ext", "ext"},
  };
  for (const ProtocolCase& row : cases) {
    SCOPED_TRACE(row.name);
    testsupport::ScratchDirectory scratch;
    std::string path = scratch.file("compositor");
    testsupport::RunResult result;
    {
      FakeCompositor compositor(path, row.mode);
      result = run_probe({"WAYLAND_DISPLAY=" + path});
    }
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, row.text);
    EXPECT_EQ(result.error, row.bound);
  }
}

TEST(WaylandClientEndToEnd, ReadsWlCopysTextFromAHeadlessSway) {
  std::string wl_copy = testsupport::find_program("wl-copy");
  if (wl_copy.empty()) GTEST_SKIP() << "wl-copy (Debian: wl-clipboard) is not installed";
  testsupport::PrivateCompositor sway;
  if (!sway.start()) GTEST_SKIP() << sway.why();
  testsupport::ScratchDirectory scratch;
  EXPECT_EQ(run_probe(sway.environment()).exit_code, 1) << "an empty clipboard holds no text";
  std::string text;
  while (text.size() < (8 << 20)) text += "line \xC3\xA9\r\n" + std::to_string(text.size());
  testsupport::write_file(scratch.file("text"), text);
  testsupport::BackgroundOptions options;
  options.input_path = scratch.file("text");
  options.environment = sway.environment();
  int owner = testsupport::start_background(
      wl_copy, {"wl-copy", "--foreground", "--type", "text/plain;charset=utf-8"}, options);
  testsupport::RunResult result;
  for (int tries = 0; tries < 200; ++tries) {
    result = run_probe(sway.environment());
    if (result.exit_code == 0) break;
    ::usleep(20000);
  }
  testsupport::stop_wl_copy(owner, sway.environment());
  sway.stop();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output.size(), text.size());
  EXPECT_TRUE(result.output == text);
  EXPECT_EQ(result.error, "wlr");
}

}  // namespace
