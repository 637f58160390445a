// ferrit against Wayland owners that close one type's pipe empty while they serve another, and
// the one encoding the caller gets from the X names that owners behind Xwayland offer: UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
#include "harness.h"

namespace {

using namespace ferrittest;

const std::string kCafeLatin1 = "caf\xE9";
const std::string kCafeUtf8 = "caf\xC3\xA9";

class FerritWaylandPeers : public OnDisplay<kWayland> {
 protected:
  // An owner of our own in `mode`, with `value` before the file that holds `text`, when given.
  std::vector<std::string> owner_of(const std::string& mode, const std::string& value, const std::string& text) {
    std::string path = scratch_.file("text");
    testsupport::write_file(path, text);
    return {WAYLAND_OWNER_PATH, mode, value, path};
  }

  testsupport::ScratchDirectory scratch_;
};

// A run that handed over `text`: status 0, its length with the NUL, and its bytes.
void expect_handed_over(const DirectRun& run, const std::string& text) {
  EXPECT_EQ(run.result.exit_code, 0) << run.result.error;
  EXPECT_EQ(run.word, word_of(static_cast<std::uint32_t>(text.size() + 1)));
  EXPECT_EQ(run.block.substr(0, text.size() + 1), text + std::string(1, '\0'));
}

TEST_F(FerritWaylandPeers, AsksForTheNextTextTypeAfterAnEmptyAnswer) {
  struct EmptyCase {
    std::string name;
    int empty_types;  // of the three offered, best first
    std::string text;
  };
  const EmptyCase cases[] = {
      {"the best type empty", 1, "served"},
      {"all but the last empty", 2, "served"},
      {"all but the last empty, the last in ISO 8859-1", 2, kCafeUtf8},
      {"every type empty", 3, ""},
  };
  for (const EmptyCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::string served = row.text == kCafeUtf8 ? kCafeLatin1 : "served";
    Owner owner(kWayland, owner_of("empty-types", std::to_string(row.empty_types), served));
    expect_handed_over(run_directly(wayland_only(), 4096), row.text);
  }
}

TEST_F(FerritWaylandPeers, HandsOverUtf8WhereTheTypeTellsTheEncoding) {
  struct EncodingCase {
    std::string name;
    std::string type;  // the one type offered
    std::string served;
    bool handed_over;
    std::string text;
  };
  const EncodingCase cases[] = {
      {"STRING in ISO 8859-1", "STRING", kCafeLatin1, true, kCafeUtf8},
      {"TEXT in ISO 8859-1", "TEXT", kCafeLatin1, true, kCafeUtf8},
      {"STRING that is valid UTF-8", "STRING", kCafeUtf8, true, kCafeUtf8},
      {"STRING that is UTF-8 but for one byte", "STRING", kCafeUtf8 + "\xE9", true, "caf\xC3\x83\xC2\xA9\xC3\xA9"},
      {"STRING cut off inside a UTF-8 sequence", "STRING", "caf\xC3", true, "caf\xC3\x83"},
      {"STRING ends at its first NUL", "STRING", kCafeLatin1 + std::string(1, '\0') + "\xE9tail", true, kCafeUtf8},
      {"text/plain passes as it comes", "text/plain", kCafeLatin1, true, kCafeLatin1},
      {"text/plain;charset=utf-8 passes as it comes", "text/plain;charset=utf-8", kCafeUtf8, true, kCafeUtf8},
      {"UTF8_STRING passes as it comes", "UTF8_STRING", kCafeLatin1, true, kCafeLatin1},
      {"COMPOUND_TEXT is never asked for", "COMPOUND_TEXT", "plain words", false, ""},
  };
  for (const EncodingCase& row : cases) {
    SCOPED_TRACE(row.name);
    Owner owner(kWayland, owner_of("typed", row.type, row.served));
    DirectRun run = run_directly(wayland_only(), 4096);
    if (row.handed_over) {
      expect_handed_over(run, row.text);
    } else {
      expect_clean_failure(run);
    }
  }
}

TEST_F(FerritWaylandPeers, CountsTheConvertedTextAgainstTheRoom) {
  struct RoomCase {
    std::string name;
    std::size_t room;
    bool handed_over;
  };
  // "caf\xE9" becomes five bytes of UTF-8, and the block holds its NUL too.
  const RoomCase cases[] = {{"room for the bytes as sent only", 5, false}, {"room for the UTF-8", 6, true}};
  Owner owner(kWayland, owner_of("typed", "STRING", kCafeLatin1));
  for (const RoomCase& row : cases) {
    SCOPED_TRACE(row.name);
    DirectRun run = run_directly(wayland_only(), row.room);
    if (row.handed_over) {
      expect_handed_over(run, kCafeUtf8);
    } else {
      expect_clean_failure(run, kCafeLatin1);
    }
  }
}

TEST_F(FerritWaylandPeers, RefusesALongTextThatFitsOnlyAsSentAndTakesItWithRoomForTheUtf8) {
  // Twice the room in UTF-8: the bytes as sent would fit, so only the conversion refuses them.
  constexpr std::size_t kBytes = 300'000;
  Owner owner(kWayland, owner_of("typed", "STRING", std::string(kBytes, '\xE9')));
  expect_clean_failure(run_directly(wayland_only(), kBytes + 1), std::string(kBytes, '\xE9'));
  DirectRun whole = run_directly(wayland_only(), 2 * kBytes + 1);
  EXPECT_EQ(whole.result.exit_code, 0);
  EXPECT_EQ(whole.word, word_of(static_cast<std::uint32_t>(2 * kBytes + 1)));
  EXPECT_EQ(whole.block.substr(0, 4), "\xC3\xA9\xC3\xA9");
}

TEST_F(FerritWaylandPeers, GivesUpOnceTheConvertedTextCannotFitWithoutWaitingForTheEnd) {
  // The owner keeps its pipe open: only a reader that counts the conversion as the bytes come
  // ends before the wait for more has run out.
  constexpr std::size_t kBytes = 300'000;
  Owner owner(kWayland, owner_of("typed-open", "STRING", std::string(kBytes, '\xE9')));
  DirectRun run = run_directly(wayland_only(), kBytes + 1);
  expect_clean_failure(run, std::string(kBytes, '\xE9'));
  EXPECT_LT(run.result.seconds, kShippedWaitSeconds / 2);
}

}  // namespace
