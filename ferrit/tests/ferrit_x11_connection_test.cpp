// How ferrit reaches the X server, end to end against Xvfb that wants a cookie: the user's
// authority file at every size a real one has, as xauth writes it and xclip reads it, and
// display names by numeric address, localhost and /etc/hosts, with no name-service module
// ever loaded into ferrit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "harness.h"

namespace {

using namespace ferrittest;

// The cookie the test's server wants, and another that opens nothing.
constexpr const char* kCookie = "00112233445566778899aabbccddeeff";
constexpr const char* kOtherCookie = "ffeeddccbbaa99887766554433221100";
// What the owner holds, and the block it makes with its NUL.
const std::string kText = "behind a cookie";
const std::string kBlock = kText + std::string(1, '\0');
// The most an authority file may hold and still be read: no real one comes near it.
constexpr std::size_t kAuthorityBound = 16 << 20;
// The first X display's TCP port; display N listens on this plus N.
constexpr int kTcpPortBase = 6000;

bool run_xauth(const std::vector<std::string>& arguments) {
  std::string xauth = testsupport::find_program("xauth");
  if (xauth.empty()) return false;
  std::vector<std::string> vector = {"xauth", "-q"};
  vector.insert(vector.end(), arguments.begin(), arguments.end());
  return testsupport::run_program(xauth, vector).exit_code == 0;
}

// Writes an authority file that holds `kCookie` for `display`, as xauth (and ssh -X, through
// it) writes one: for this host and the display's number, whatever the name's host part.
bool write_cookie(const std::string& path, const std::string& display) {
  return run_xauth({"-f", path, "add", display, ".", kCookie});
}

// An Xvfb of the test's own that wants `kCookie`, on TCP too when asked, and the authority
// file that opens it.
class SecureServer {
 public:
  SecureServer(const testsupport::ScratchDirectory& scratch, bool tcp) {
    if (!write_cookie(scratch.file("server-cookies"), ":0")) return;
    std::vector<std::string> arguments = {"-auth", scratch.file("server-cookies")};
    if (tcp) arguments.insert(arguments.end(), {"-listen", "tcp"});
    if (!server_.start(arguments)) return;
    cookies_ = scratch.file("cookies");
    started_ = write_cookie(cookies_, server_.display());
  }
  ~SecureServer() { server_.stop(); }
  SecureServer(const SecureServer&) = delete;
  SecureServer& operator=(const SecureServer&) = delete;
  bool started() const { return started_; }
  const std::string& display() const { return server_.display(); }
  int number() const { return std::stoi(server_.display().substr(1)); }
  // An authority file with the server's cookie alone.
  const std::string& cookies() const { return cookies_; }
  std::vector<std::string> environment() const { return {"DISPLAY=" + display(), "XAUTHORITY=" + cookies_}; }

 private:
  testsupport::PrivateXServer server_;
  std::string cookies_;
  bool started_ = false;
};

// xclip owning the secure server's clipboard with `kText`.
std::vector<std::string> text_owner(const testsupport::ScratchDirectory& scratch) {
  testsupport::write_file(scratch.file("text"), kText);
  return xclip_owner(scratch.file("text"));
}

DirectRun run_ferrit(const std::vector<std::string>& environment, std::vector<std::string> prefix = {}) {
  DirectOptions options;
  options.environment = environment;
  options.prefix = std::move(prefix);
  return run_directly(options);
}

void expect_text(const DirectRun& run) {
  EXPECT_EQ(run.result.exit_code, 0) << run.result.error;
  EXPECT_EQ(run.word, word_of(static_cast<std::uint32_t>(kBlock.size())));
  EXPECT_EQ(run.block.substr(0, kBlock.size()), kBlock);
  EXPECT_EQ(run.result.output, "");
  EXPECT_EQ(run.result.error, "");
}

// ---- The user's authority file -------------------------------------------------------------

// A local entry takes this many bytes besides its host name, for the display number "1".
constexpr std::size_t kLocalEntryFixedBytes = 45;
// Entries of other hosts are this long, but for the last, which takes up to twice as much.
constexpr std::size_t kFillerEntryBytes = 250;

// The host names of entries for other hosts that together fill exactly `bytes` bytes (at least
// kFillerEntryBytes) of an authority file, each for display 1.
std::vector<std::string> filler_hosts(std::size_t bytes) {
  std::vector<std::string> hosts;
  std::size_t left = bytes;
  for (int index = 0; left > 0; ++index) {
    std::size_t entry = left >= 2 * kFillerEntryBytes ? kFillerEntryBytes : left;
    std::string host = "filler-" + std::to_string(index) + "-";
    host.append(entry - kLocalEntryFixedBytes - host.size(), 'x');
    hosts.push_back(host);
    left -= entry;
  }
  return hosts;
}

// The same entries as xauth writes them: 16-bit numbers and lengths, most significant byte
// first; for files too large to write through xauth's commands in good time.
std::string filler_bytes(std::size_t bytes) {
  auto number16 = [](std::size_t value) {
    return std::string{static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
  };
  std::string cookie(16, '\xEE');
  std::string file;
  file.reserve(bytes);
  for (const std::string& host : filler_hosts(bytes)) {
    file += number16(256) + number16(host.size()) + host + number16(1) + "1";
    file += number16(18) + "MIT-MAGIC-COOKIE-1" + number16(cookie.size()) + cookie;
  }
  return file;
}

TEST(FerritX11Authority, FindsTheServersEntryWhereverARealAuthorityFileHoldsIt) {
  testsupport::ScratchDirectory scratch;
  SecureServer secure(scratch, false);
  ASSERT_TRUE(secure.started()) << "Xvfb with a cookie, or xauth, is missing";
  std::string own = testsupport::read_file(secure.cookies());
  ASSERT_FALSE(own.empty());
  Owner owner(kX11, text_owner(scratch), secure.environment());
  struct AuthorityCase {
    std::string name;
    std::size_t before;  // bytes of other hosts' entries in front of the server's own
    bool through_xauth;  // written by xauth's own commands, or else byte for byte as it would
    bool found;
  };
  const AuthorityCase cases[] = {
      {"the server's entry alone", 0, true, true},
      {"after 75,000 bytes of other hosts' entries", 75'000, true, true},
      {"straddling 64 KiB", (64 << 10) - 20, true, true},
      {"starting at 64 KiB", 64 << 10, true, true},
      {"ending a file of 16 MiB", kAuthorityBound - own.size(), false, true},
      {"ending a file one byte over 16 MiB, which no real one reaches", kAuthorityBound - own.size() + 1, false,
       false},
  };
  for (const AuthorityCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::string path = scratch.file("authority");
    ::unlink(path.c_str());
    if (row.through_xauth) {
      std::string script;
      for (const std::string& host : filler_hosts(row.before)) {
        script += "add " + host + "/unix:1 . " + kOtherCookie + "\n";
      }
      script += "add " + secure.display() + " . " + kCookie + "\n";
      testsupport::write_file(scratch.file("script"), script);
      ASSERT_TRUE(run_xauth({"-f", path, "source", scratch.file("script")}));
    } else {
      testsupport::write_file(path, filler_bytes(row.before) + own);
    }
    std::string file = testsupport::read_file(path);
    ASSERT_EQ(file.size(), row.before + own.size());
    ASSERT_EQ(file.substr(row.before), own) << "the server's entry is not where the row says";
    const std::vector<std::string> environment = {"DISPLAY=" + secure.display(), "XAUTHORITY=" + path};
    if (row.found) {
      RunOptions options;
      options.environment = environment;
      RunResult xclip = testsupport::run_program(testsupport::find_program("xclip"),
                                                 {"xclip", "-selection", "clipboard", "-o"}, options);
      EXPECT_EQ(xclip.output, kText) << "xclip reads it otherwise";
      expect_text(run_ferrit(environment));
    } else {
      expect_clean_failure(run_ferrit(environment));
    }
  }
}

TEST(FerritX11Authority, SearchesFilesOfTheLargestSizeForNothingWithinTheSetupsWait) {
  testsupport::ScratchDirectory scratch;
  std::string missing = x11_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  Owner owner(kX11, text_owner(scratch));
  struct LargeCase {
    std::string name;
    std::string file;
  };
  // The test's own server needs no cookie: a run that found none, in time, reads the text.
  const LargeCase cases[] = {
      {"16 MiB of zeros, each ten of them an entry for no host", std::string(kAuthorityBound, '\0')},
      {"16 MiB of other hosts' entries", filler_bytes(kAuthorityBound)},
  };
  for (const LargeCase& row : cases) {
    SCOPED_TRACE(row.name);
    testsupport::write_file(scratch.file("authority"), row.file);
    expect_text(run_ferrit(joined(x11_only(), {"XAUTHORITY=" + scratch.file("authority")})));
  }
}

// ---- Display names ---------------------------------------------------------------------------

TEST(FerritX11DisplayName, ReadsADisplayThatSshForwardsOverTcpThroughLocalhost) {
  testsupport::ScratchDirectory scratch;
  SecureServer secure(scratch, true);
  ASSERT_TRUE(secure.started()) << "Xvfb with a cookie on TCP, or xauth, is missing";
  // ssh -X hands its cookie to xauth for "unix:N" and sets DISPLAY to localhost:N.0.
  std::string number = std::to_string(secure.number());
  ASSERT_TRUE(write_cookie(scratch.file("forwarded"), "unix:" + number));
  Owner owner(kX11, text_owner(scratch), secure.environment());
  expect_text(run_ferrit({"DISPLAY=localhost:" + number + ".0", "XAUTHORITY=" + scratch.file("forwarded")}));
}

// True when something listens on the IPv6 loopback address at `port`.
bool listens_on_ipv6_loopback(int port) {
  int descriptor = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<std::uint16_t>(port));
  address.sin6_addr = in6addr_loopback;
  bool connected = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(descriptor);
  return connected;
}

// ferrit run where /etc/nsswitch.conf and /etc/hosts are the test's own, bound over the
// system's in a mount namespace that unshare makes for an ordinary user too. The name service
// is told to try, before the hosts file, a module that leaves a mark wherever it is loaded.
class OwnNameService {
 public:
  explicit OwnNameService(const testsupport::ScratchDirectory& scratch) : scratch_(scratch) {
    testsupport::write_file(scratch.file("nsswitch.conf"), "hosts: ferritmark files\n");
    testsupport::write_file(scratch.file("hosts"),
                            "# The test's own hosts file, which names no localhost.\n"
                            "127.0.0.1\tferrit-test-host ferrit-test-alias\n"
                            "::1 ferrit-test-host6\n"
                            "# 127.0.0.1 ferrit-commented-host\n"
                            "127.0.0.1 ferrit-before-comment # ferrit-in-comment\n");
    std::string modules = scratch.file("modules");
    ::mkdir(modules.c_str(), 0755);
    ::symlink(NSS_MARK_MODULE_PATH, (modules + "/libnss_ferritmark.so.2").c_str());
    environment_ = {"LD_LIBRARY_PATH=" + modules, "FERRIT_TEST_MARK=" + mark()};
  }
  std::vector<std::string> prefix() const {
    return {"unshare", "-rm", "sh", "-c",
            "mount --bind '" + scratch_.file("nsswitch.conf") + "' /etc/nsswitch.conf && mount --bind '" +
                scratch_.file("hosts") + "' /etc/hosts && exec \"$0\" \"$@\""};
  }
  // What a program run there sees besides the display's entries: the module's folder on the
  // library path, and where its mark goes.
  const std::vector<std::string>& environment() const { return environment_; }
  std::string mark() const { return scratch_.file("mark"); }
  bool marked() const { return testsupport::file_exists(mark()); }
  // True when a program that looks a name up there loads the module, as it must for the
  // mark's absence to say anything.
  bool shows_loading() const {
    std::vector<std::string> arguments = prefix();
    arguments.insert(arguments.end(), {testsupport::find_program("getent"), "hosts", "ferrit-unknown-host"});
    RunOptions options;
    options.environment = environment_;
    testsupport::run_program(testsupport::find_program("unshare"), arguments, options);
    bool loaded = marked();
    ::unlink(mark().c_str());
    return loaded;
  }

 private:
  const testsupport::ScratchDirectory& scratch_;
  std::vector<std::string> environment_;
};

TEST(FerritX11DisplayName, TakesAddressesLocalhostAndTheHostsFileAndLoadsNothingForOtherNames) {
  testsupport::ScratchDirectory scratch;
  SecureServer secure(scratch, true);
  ASSERT_TRUE(secure.started()) << "Xvfb with a cookie on TCP, or xauth, is missing";
  OwnNameService names(scratch);
  if (!names.shows_loading()) {
    GTEST_SKIP() << "no mount namespace of the test's own here (unshare -rm), or getent loads no module in it";
  }
  Owner owner(kX11, text_owner(scratch), secure.environment());
  std::string number = std::to_string(secure.number());
  bool ipv6 = listens_on_ipv6_loopback(kTcpPortBase + secure.number());
  struct NameCase {
    std::string name;
    std::string host;  // in front of ":N"
    bool found;
    bool needs_ipv6 = false;
  };
  const NameCase cases[] = {
      {"a numeric IPv4 address", "127.0.0.1", true},
      {"localhost, which the hosts file does not name", "localhost", true},
      {"localhost with a protocol", "tcp/localhost", true},
      {"a name the hosts file gives", "ferrit-test-host", true},
      {"an alias the hosts file gives, in capitals", "FERRIT-TEST-ALIAS", true},
      {"a name before a comment", "ferrit-before-comment", true},
      {"a bracketed IPv6 address", "[::1]", true, true},
      {"a name the hosts file gives an IPv6 address", "ferrit-test-host6", true, true},
      {"a name inside a comment", "ferrit-in-comment", false},
      {"a name on a line that is commented out", "ferrit-commented-host", false},
      {"a name nothing here knows", "ferrit-unknown-host", false},
      {"a name with a domain nothing here knows", "ferrit-unknown-host.example.org", false},
  };
  for (const NameCase& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.needs_ipv6 && !ipv6) continue;
    std::vector<std::string> environment =
        joined(names.environment(), {"DISPLAY=" + row.host + ":" + number, "XAUTHORITY=" + secure.cookies()});
    DirectRun run = run_ferrit(environment, names.prefix());
    if (row.found) {
      expect_text(run);
    } else {
      expect_clean_failure(run);
    }
    EXPECT_FALSE(names.marked()) << "ferrit loaded a name-service module";
    ::unlink(names.mark().c_str());
  }
  if (!ipv6) GTEST_SKIP() << "Xvfb does not listen on ::1 here: the IPv6 rows were left out";
}

}  // namespace
