// Display hosts over bytes: the addresses that stand for themselves, localhost, and the names
// that a hosts file gives, read in any pieces; nothing else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "ferrit/linux/x11/x11_host_names.h"

namespace {

using namespace ferrit;

// The addresses as text, in order.
std::vector<std::string> written(const HostAddresses& addresses) {
  std::vector<std::string> texts;
  for (int index = 0; index < addresses.count; ++index) {
    char text[INET6_ADDRSTRLEN];
    const HostAddress& address = addresses.address[index];
    // inet_ntop returns `text` itself, so the string must copy it before the next pass writes over
    // it. It returns null for a family it does not know, so each entry must be IPv4 or IPv6.
    texts.emplace_back(::inet_ntop(address.family, address.bytes, text, sizeof text));
  }
  return texts;
}

TEST(X11HostNames, TakesNumericAddressesAndLocalhostByThemselves) {
  struct LiteralCase {
    std::string host;
    bool literal;
    std::vector<std::string> addresses;
  };
  // Brackets are taken only around an IPv6 address and must be closed. The short form 127.1 is
  // refused, as is anything after the address or after localhost. Localhost gives the IPv4 address
  // first, in any letter case.
  const LiteralCase cases[] = {
      {"127.0.0.1", true, {"127.0.0.1"}},
      {"10.1.2.3", true, {"10.1.2.3"}},
      {"::1", true, {"::1"}},
      {"[::1]", true, {"::1"}},
      {"[fe80::1:2]", true, {"fe80::1:2"}},
      {"localhost", true, {"127.0.0.1", "::1"}},
      {"LocalHost", true, {"127.0.0.1", "::1"}},
      {"[127.0.0.1]", false, {}},
      {"[::1", false, {}},
      {"127.1", false, {}},
      {"127.0.0.1 ", false, {}},
      {"localhost.", false, {}},
      {"localhost6", false, {}},
      {"somehost", false, {}},
      {"", false, {}},
  };
  for (const LiteralCase& row : cases) {
    SCOPED_TRACE("\"" + row.host + "\"");
    HostAddresses addresses;
    EXPECT_EQ(literal_host_addresses(row.host.c_str(), &addresses), row.literal);
    // Checked for refused hosts too: they must leave the count at 0.
    EXPECT_EQ(written(addresses), row.addresses);
  }
}

// The addresses that `file` gives `name`, read in pieces of `piece` bytes (all at once for 0).
std::vector<std::string> look_up(const std::string& file, const std::string& name, std::size_t piece) {
  HostsScan scan;
  start_hosts_scan(&scan, name.c_str());
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  std::size_t step = piece == 0 ? std::max<std::size_t>(file.size(), 1) : piece;
  for (std::size_t at = 0; at < file.size(); at += step) scan_hosts(&scan, bytes + at, std::min(step, file.size() - at));
  // The last line of a file may have no newline, and only this call tells the scan that its final
  // name is whole. The "last" case below depends on it.
  end_hosts_scan(&scan);
  return written(scan.found);
}

TEST(X11HostNames, FindsEveryAddressTheHostsFileGivesANameHoweverTheFileIsRead) {
  // Between them the lines hold tabs, runs of spaces, a blank line, leading spaces, a carriage
  // return, comments apart from and glued to a name, an address without names and an end without a
  // newline.
  const std::string file =
      "# The hosts of the test\n"
      "127.0.0.1\tlocalhost\n"
      "10.0.0.5   build-server build  # the machine room\n"
      "\n"
      "   10.0.0.6 Mixed-Case\r\n"
      "fe80::5 build-server\n"
      "# 10.0.0.7 commented\n"
      "10.0.0.8 glued#comment after\n"
      "not-an-address lost\n"
      "10.0.0.5 build\n"
      "10.0.0.9 buildserver build-server2\n"
      "10.0.0.10\n"
      "10.0.0.11 last";
  struct NameCase {
    std::string name;
    std::vector<std::string> addresses;
  };
  // "build" stands on two lines with the same address and gets it once, while "build-server" gets
  // both of its different ones in file order. "build-serve" only begins a listed name, so it finds
  // nothing.
  const NameCase cases[] = {
      {"build-server", {"10.0.0.5", "fe80::5"}},
      {"build", {"10.0.0.5"}},
      {"BUILD", {"10.0.0.5"}},
      {"mixed-case", {"10.0.0.6"}},
      {"glued", {"10.0.0.8"}},
      {"comment", {}},
      {"after", {}},
      {"commented", {}},
      {"room", {}},
      {"lost", {}},
      {"build-serve", {}},
      {"build-server2", {"10.0.0.9"}},
      {"last", {"10.0.0.11"}},
      {"nowhere", {}},
      {"#", {}},
  };
  for (const NameCase& row : cases) {
    // Pieces of 1 cut inside every address and name, so a match cannot depend on a word arriving
    // whole.
    for (std::size_t piece : {0, 1, 2, 5, 64}) {
      SCOPED_TRACE(row.name + ", read " + std::to_string(piece) + " bytes at a time");
      EXPECT_EQ(look_up(file, row.name, piece), row.addresses);
    }
  }
}

TEST(X11HostNames, KeepsABoundedCountOfAddressesAndPassesOverAddressesTooLongToBeOne) {
  std::string many;
  std::vector<std::string> first;
  for (int index = 1; index <= 20; ++index) {
    std::string address = "10.0.1." + std::to_string(index);
    many += address + " crowded\n";
    // The expected list follows the constant: the earliest addresses are kept and later ones
    // dropped. The 20 lines test the bound only while kMostHostAddresses is below 20.
    if (index <= kMostHostAddresses) first.push_back(address);
  }
  EXPECT_EQ(look_up(many, "crowded", 0), first);
  // The 200 digits are longer than any address in text, which needs less than INET6_ADDRSTRLEN.
  // That line must give nothing, and the next must still be read from its start.
  std::string padded = std::string(200, '1') + " long\n10.0.0.1 long\n";
  EXPECT_EQ(look_up(padded, "long", 0), std::vector<std::string>{"10.0.0.1"});
}

}  // namespace
