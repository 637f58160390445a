// The authority file's search over bytes: which entries are the server's, the first of them
// winning, and the same answer however the file is cut into the pieces it is read in.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ferrit/linux/x11/x11_authority.h"

namespace {

using namespace ferrit;

// Gives the high byte first, the order in which scan_authority puts a number together: 258 becomes
// the bytes 1 and 2. Bits above the low 16 are dropped, so 65535 is the longest field that can be
// written.
std::string number16(std::size_t value) {
  return std::string{static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}

// One entry as the file lays it out.
std::string entry(std::uint16_t family, const std::string& address, const std::string& number,
                  const std::string& name, const std::string& data) {
  std::string bytes = number16(family);
  // The scan knows a field only by its place, so the order here is part of the format. An empty
  // field still writes its count, two zero bytes.
  for (const std::string& field : {address, number, name, data}) bytes += number16(field.size()) + field;
  return bytes;
}

constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";
const std::string kHost = "workstation";
const std::string kCookie = "0123456789abcdef";

// The data comes before the name here, the reverse of entry(). Both are strings, so swapped
// arguments would still compile.
std::string local(const std::string& host, const std::string& number, const std::string& data = kCookie,
                  const std::string& name = kCookieName) {
  return entry(kFamilyLocal, host, number, name, data);
}

// The server of `family` at `address`, display `number`; both strings outlive it.
ServerAddress server_at(std::uint16_t family, const std::string& address, const std::string& number) {
  ServerAddress server;
  server.family = family;
  server.address = reinterpret_cast<const unsigned char*>(address.data());
  server.address_length = address.size();
  server.number = number.data();
  server.number_length = number.size();
  return server;
}

// The server on display 7 of this host, over a local socket.
ServerAddress local_server() {
  // Static because the returned server only points at these characters; an ordinary local would be
  // gone by the time the scan compares them.
  static const std::string number = "7";
  return server_at(kFamilyLocal, kHost, number);
}

// The search of `file` fed in pieces of `piece` bytes (all at once for 0): whether it found
// the cookie, and the cookie.
std::pair<bool, std::string> search(const std::string& file, const ServerAddress& server, std::size_t piece) {
  // The scan carries the cookie's bytes itself, up to 65535 of them in the cases below, so it is
  // kept off the stack.
  auto scan = std::make_unique<AuthorityScan>();
  start_authority_scan(scan.get(), server);
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  std::size_t step = piece == 0 ? file.size() : piece;
  for (std::size_t at = 0; at < file.size(); at += step) {
    // The last piece is cut to what is left: the 56 bytes of local(kHost, "7") in pieces of 3 end
    // with one of 2. Once the entry is found, further calls return without reading.
    scan_authority(scan.get(), bytes + at, std::min(step, file.size() - at));
  }
  // The loop makes no call for an empty file, so this makes one with length 0, which must find
  // nothing.
  if (file.empty()) scan_authority(scan.get(), bytes, 0);
  return {scan->found, std::string(reinterpret_cast<const char*>(scan->cookie), scan->cookie_length)};
}

TEST(X11Authority, FindsTheFirstEntryForTheServerHoweverTheFileIsRead) {
  const std::string other_cookie = "fedcba9876543210";
  // Each entry takes 54 bytes, so 1389 of them, 75,006 bytes, stand before the one that matches.
  std::string filler;
  while (filler.size() < 75'000) filler += local("elsewhere", "7", other_cookie);
  struct AuthorityCase {
    std::string name;
    std::string file;
    bool found;
    std::string cookie;
  };
  // Most near misses, such as "work" or "70", already fail on the field's count.
  // MIT-MAGIC-COOKIE-2 has the right 18 bytes and fails only when they are compared. An empty
  // cookie is still a find, which is why the flag is checked apart from the text.
  const AuthorityCase cases[] = {
      {"the server's own entry", local(kHost, "7"), true, kCookie},
      {"an entry for any host", entry(kFamilyWild, "", "7", kCookieName, kCookie), true, kCookie},
      {"an entry for any display", local(kHost, ""), true, kCookie},
      {"another host", local("workstation2", "7"), false, ""},
      {"a host whose name the server's begins", local("work", "7"), false, ""},
      {"another display", local(kHost, "70"), false, ""},
      {"another authorization", local(kHost, "7", kCookie, "XDM-AUTHORIZATION-1"), false, ""},
      {"an authorization of the same length", local(kHost, "7", kCookie, "MIT-MAGIC-COOKIE-2"), false, ""},
      {"another family with the same address", entry(kFamilyInternet, kHost, "7", kCookieName, kCookie), false, ""},
      {"the first of two", local(kHost, "7") + local(kHost, "7", other_cookie), true, kCookie},
      {"after others that do not match", local("elsewhere", "7", other_cookie) + local(kHost, "7"), true, kCookie},
      {"after 75,000 bytes of others", filler + local(kHost, "7"), true, kCookie},
      {"an empty cookie", local(kHost, "7", ""), true, ""},
      {"a cookie of the longest length", local(kHost, "7", std::string(65535, 'c')), true, std::string(65535, 'c')},
      {"after an entry whose fields are all of the longest length",
       entry(1, std::string(65535, 'a'), std::string(65535, 'n'), std::string(65535, 'm'), std::string(65535, 'd')) +
           local(kHost, "7"),
       true, kCookie},
      {"cut off in its cookie", local(kHost, "7").substr(0, local(kHost, "7").size() - 1), false, ""},
      {"cut off in its family", local(kHost, "7").substr(0, 1), false, ""},
      {"an empty file", "", false, ""},
      {"followed by an entry cut off", local(kHost, "7") + local(kHost, "7").substr(0, 5), true, kCookie},
  };
  for (const AuthorityCase& row : cases) {
    // Pieces of 1 split every two-byte count, and 3 and 7 move the cuts through the fields. 4096
    // takes a short file whole but cuts the filler and the longest fields.
    for (std::size_t piece : {0, 1, 3, 7, 4096}) {
      SCOPED_TRACE(row.name + ", read " + std::to_string(piece) + " bytes at a time");
      auto [found, cookie] = search(row.file, local_server(), piece);
      EXPECT_EQ(found, row.found);
      EXPECT_EQ(cookie, row.cookie);
    }
  }
}

TEST(X11Authority, MatchesAnInternetServerByItsAddress) {
  // The explicit 4 keeps the whole address; without it the string would end at the first zero
  // byte, after one character.
  const std::string address("\x0A\x00\x00\x05", 4);
  static const std::string number = "0";
  ServerAddress server = server_at(kFamilyInternet, address, number);
  struct InternetCase {
    std::string name;
    std::string file;
    bool found;
  };
  // All three addresses are 4 bytes long, so no count tells them apart: the second differs in its
  // last byte, the third only in its family.
  const InternetCase cases[] = {
      {"the server's address", entry(kFamilyInternet, address, "0", kCookieName, kCookie), true},
      {"another address", entry(kFamilyInternet, std::string("\x0A\x00\x00\x06", 4), "0", kCookieName, kCookie), false},
      {"the same bytes as a local host's name", entry(kFamilyLocal, address, "0", kCookieName, kCookie), false},
  };
  for (const InternetCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(search(row.file, server, 0).first, row.found);
  }
}

}  // namespace
