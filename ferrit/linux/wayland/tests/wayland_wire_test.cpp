// The Wayland wire reader and writer over bytes, the session's answers to the compositor's
// events, and the message tables against the protocols' own XML.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ferrit/linux/wayland/wayland_client.h"
#include "ferrit/linux/wayland/wayland_wire.h"
#include "wayland_messages.h"

namespace {

using namespace ferrit::wire;
using namespace waylandtest;

// ---- Framing -------------------------------------------------------------------------------

TEST(WaylandWire, ReadsHeadersAndRefusesImpossibleSizes) {
  // One row feeds the raw bytes to read_header and names the verdict and, where a full header is
  // there, its decoded fields.
  struct HeaderCase {
    std::string name;
    Bytes bytes;
    Frame frame;
    Header header;
  };
  // The second word packs the size in its upper 16 bits and the opcode in the lower 16, so 8u <<
  // 16 | 3 is a bare header with opcode 3. The sizes tried sit on both sides of each limit: 4 and
  // 8, 10 and 12, 4096 and 4100.
  const HeaderCase cases[] = {
      {"empty", {}, Frame::partial, {}},
      {"half a header", {1, 0, 0, 0}, Frame::partial, {}},
      {"header alone, no arguments", words({7, 8u << 16 | 3}), Frame::whole, {7, 3, 8}},
      {"one argument", words({7, 12u << 16 | 0, 42}), Frame::whole, {7, 0, 12}},
      {"argument still coming", words({7, 12u << 16 | 0}), Frame::partial, {7, 0, 12}},
      {"size below a header", words({7, 4u << 16}), Frame::malformed, {}},
      {"size zero", words({7, 0}), Frame::malformed, {}},
      {"size not whole words", words({7, 10u << 16, 0}), Frame::malformed, {}},
      {"size over the largest message", words({7, 4100u << 16}), Frame::malformed, {}},
      {"the largest message, partial", words({7, 4096u << 16}), Frame::partial, {7, 0, 4096}},
      {"opcode of 16 bits", words({7, 8u << 16 | 0xFFFF}), Frame::whole, {7, 0xFFFF, 8}},
  };
  for (const HeaderCase& row : cases) {
    SCOPED_TRACE(row.name);
    Header header;
    Frame frame = read_header(row.bytes.data(), row.bytes.size(), &header);
    EXPECT_EQ(frame, row.frame);
    // A partial message still has its header decoded once 8 bytes are there, as with size 12 and
    // only 8 bytes come. Shorter input and malformed sizes give no header to compare.
    if (frame != Frame::malformed && row.bytes.size() >= 8) {
      EXPECT_EQ(header.object, row.header.object);
      EXPECT_EQ(header.opcode, row.header.opcode);
      EXPECT_EQ(header.size, row.header.size);
    }
  }
}

// Each body is handed over without its header. A row is accepted just when the signature consumes
// the body to its last byte and enough descriptors came along.
TEST(WaylandWire, ReadsEachArgumentOnlyWithinTheMessage) {
  struct ArgumentCase {
    std::string name;
    // One letter for each argument, with a '?' in front of one that may be null.
    std::string signature;
    Bytes body;
    // How many descriptors came with the message. They travel beside the bytes, so an 'h' takes no
    // room in the body.
    int descriptors;
    bool accepted;
    std::vector<std::uint32_t> words;  // each argument's word, when accepted
    std::vector<std::string> texts;    // each string or array argument's bytes, in order
  };
  // The length 6 counts five letters and the NUL; two more zeros fill the second word, which makes
  // 12 bytes with the length.
  Bytes hello = words({6});
  hello.insert(hello.end(), {'h', 'e', 'l', 'l', 'o', 0, 0, 0});
  // With a length of 5 the last counted byte is 'o', where the NUL has to be. The zero that
  // follows is mere padding and does not count.
  Bytes no_nul = words({5});
  no_nul.insert(no_nul.end(), {'h', 'e', 'l', 'l', 'o', 0, 0, 0});
  Bytes inner_nul = words({6});
  inner_nul.insert(inner_nul.end(), {'h', 0, 'l', 'l', 'o', 0, 0, 0});
  // Ends right after the NUL, so the body is 10 bytes where the padded string needs 12.
  Bytes unpadded = words({6});
  unpadded.insert(unpadded.end(), {'h', 'e', 'l', 'l', 'o', 0});
  // Three letters and the NUL fill the word exactly, so a reader that expected extra padding would
  // run past the end.
  Bytes exact = words({4});
  exact.insert(exact.end(), {'a', 'b', 'c', 0});
  // An array's length has no NUL in it: three bytes of data, then one of padding.
  Bytes array = words({3});
  array.insert(array.end(), {1, 2, 3, 0});
  // The largest length there is. Rounding it up to whole words in 32 bits would wrap to 0 and seem
  // to fit, so this row catches a bounds check done after such a sum.
  Bytes huge_string = words({0xFFFFFFFFu, 0});
  // Claims 8 bytes of data where the message has 4 left.
  Bytes array_past_end = words({8, 1});
  // For a string or an array the expected word is its length, NUL included for strings, and for a
  // descriptor it is 0. The texts column lists strings and arrays alone, so it can be shorter than
  // the words.
  const ArgumentCase cases[] = {
      {"nothing", "", {}, 0, true, {}, {}},
      {"words of each kind", "iufon", words({0xFFFFFFFFu, 7, 256, 3, 9}), 0, true, {0xFFFFFFFFu, 7, 256, 3, 9}, {}},
      {"a word cut short", "u", {1, 0}, 0, false, {}, {}},
      {"a word missing", "uu", words({1}), 0, false, {}, {}},
      {"bytes after the last argument", "u", words({1, 2}), 0, false, {}, {}},
      {"a null object where allowed", "?o", words({0}), 0, true, {0}, {}},
      {"a null object where not", "o", words({0}), 0, false, {}, {}},
      {"a new id of 0", "n", words({0}), 0, false, {}, {}},
      {"a string", "s", hello, 0, true, {6}, {"hello"}},
      {"a string that fills its words", "s", exact, 0, true, {4}, {"abc"}},
      {"a string without its NUL where the length says", "s", no_nul, 0, false, {}, {}},
      {"a string with a NUL inside", "s", inner_nul, 0, false, {}, {}},
      {"a string without its padding", "s", unpadded, 0, false, {}, {}},
      {"a string longer than the message", "s", huge_string, 0, false, {}, {}},
      {"a null string where allowed", "?s", words({0}), 0, true, {0}, {}},
      {"a null string where not", "s", words({0}), 0, false, {}, {}},
      {"an array", "a", array, 0, true, {3}, {std::string("\1\2\3", 3)}},
      {"an empty array", "a", words({0}), 0, true, {0}, {""}},
      {"an array past the message", "a", array_past_end, 0, false, {}, {}},
      {"a descriptor that came", "h", {}, 1, true, {0}, {}},
      {"a descriptor that did not come", "h", {}, 0, false, {}, {}},
      {"two descriptors, one came", "hh", {}, 1, false, {}, {}},
      {"a string and a descriptor", "sh", hello, 2, true, {6, 0}, {"hello"}},
      {"registry global", "usu", joined({words({5}), hello, words({2})}), 0, true, {5, 6, 2}, {"hello"}},
      {"an unknown type letter", "x", words({1}), 0, false, {}, {}},
  };
  for (const ArgumentCase& row : cases) {
    SCOPED_TRACE(row.name);
    Argument arguments[kMostArguments];
    // Starting from -1 shows up a reader that accepts a message but leaves the counts unset.
    int count = -1;
    int used = -1;
    bool accepted = read_arguments(row.signature, row.body.data(), row.body.size(), row.descriptors, arguments,
                                   &count, &used);
    EXPECT_EQ(accepted, row.accepted);
    // A rejected message has no arguments to compare, and a wrong verdict has been reported by the
    // line above.
    if (!accepted || !row.accepted) continue;
    ASSERT_EQ(count, static_cast<int>(row.words.size()));
    std::vector<std::string> texts;
    for (int index = 0; index < count; ++index) {
      EXPECT_EQ(arguments[index].word, row.words[index]) << "argument " << index;
      // A null data pointer means the argument has no bytes at all, as for a plain word or a null
      // string. An empty array must therefore come with a pointer and length 0, or its row would
      // miss the empty text it expects.
      if (arguments[index].bytes.data() != nullptr) texts.emplace_back(arguments[index].bytes);
    }
    EXPECT_EQ(texts, row.texts);
    // The descriptors used follow from the signature and not from how many came: "sh" is given two
    // and must use one, leaving the other for a later message.
    EXPECT_EQ(used, static_cast<int>(std::count(row.signature.begin(), row.signature.end(), 'h')));
  }
}

TEST(WaylandWire, WritesRequestsWithTheirSizeAndPaddedStrings) {
  // Small on purpose: the first request takes 24 of the 64 bytes and leaves 40, which the long
  // string further down cannot fit into.
  unsigned char buffer[64];
  Writer writer{buffer, sizeof buffer};
  begin_message(&writer, 3, 1);
  put_string(&writer, "text/plain");  // 11 bytes with the NUL, padded to 12
  ASSERT_TRUE(end_message(&writer));
  // The size is 8 for the header, 4 for the string's length and 12 for its padded bytes, 24 in
  // all. The length word itself stays 11, without the padding.
  Bytes expected = joined({words({3, 24u << 16 | 1, 11}), {'t', 'e', 'x', 't', '/', 'p', 'l', 'a', 'i', 'n', 0, 0}});
  EXPECT_EQ(Bytes(buffer, buffer + writer.length), expected);

  // A request that does not fit is taken back whole, and so is everything after it.
  begin_message(&writer, 4, 0);
  // Needs 56 bytes with 40 left: 8 of header, 4 of length, and 41 bytes with the NUL padded to 44.
  put_string(&writer, std::string(40, 'x'));
  EXPECT_FALSE(end_message(&writer));
  EXPECT_EQ(writer.length, expected.size());
  // This bare header of 8 bytes would fit in the 40 left. It is refused all the same, because the
  // writer stays failed after the first request that did not fit.
  begin_message(&writer, 4, 0);
  EXPECT_FALSE(end_message(&writer));
}

// ---- The session ----------------------------------------------------------------------------

constexpr std::uint32_t kRegistry = 2;
// Names under which the registry lists its globals. They are numbers of their own, apart from
// object ids, and need only differ from each other.
constexpr std::uint32_t kSeatName = 10;
constexpr std::uint32_t kWlrName = 11;
constexpr std::uint32_t kExtName = 12;

// Feeds `bytes` to the session in one go; the bytes it took.
std::size_t feed(Session* session, const Bytes& bytes) {
  // No descriptors are handed over, so the count the session reports back has no use here.
  int used = 0;
  return take_messages(session, bytes.data(), bytes.size(), 0, &used);
}

// The registry's announcement of one global: its name, interface and version, the "usu" message of
// the argument test.
Bytes global(std::uint32_t name, const std::string& interface, std::uint32_t version) {
  return message(kRegistry, kRegistryGlobal, {word(name), text(interface), word(version)});
}

// The requests queued, as messages: object and opcode of each.
std::vector<std::pair<std::uint32_t, std::uint32_t>> queued(const Session& session) {
  // Walks the queue from header to header by each message's size. The queue is left as it is, so a
  // test that wants to see later requests alone sets out_length to 0 itself.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> requests;
  std::size_t at = 0;
  while (at + 8 <= session.out_length) {
    Header header;
    EXPECT_EQ(read_header(session.out + at, session.out_length - at, &header), Frame::whole);
    requests.emplace_back(header.object, header.opcode);
    at += header.size;
  }
  // The sizes must add up to the queue's length exactly; a leftover would be a request cut short.
  EXPECT_EQ(at, session.out_length);
  return requests;
}

// A slot with id 0 is free, so the sum counts the slots in use.
int live_objects(const Session& session) {
  int count = 0;
  for (const Object& object : session.objects) count += object.id != 0;
  return count;
}

// A session whose registry has listed `globals` and whose device exists.
Session* session_with(const std::vector<Bytes>& globals, bool with_device = true) {
  // One session serves every call, so a new call restarts the one that earlier pointers refer to.
  // Ids needed from a probe session have to be copied out before the next call.
  static Session session;
  start_session(&session);
  EXPECT_TRUE(request_registry(&session));
  EXPECT_EQ(session.registry, kRegistry);
  // Every global must be consumed in one go, which also shows that the session skips interfaces it
  // has no use for.
  EXPECT_EQ(feed(&session, joined(globals)), joined(globals).size());
  if (with_device) {
    EXPECT_TRUE(request_device(&session));
    // Treats the setup's requests as sent, so that queued() later shows just those that the test's
    // own events cause.
    session.out_length = 0;
  }
  return &session;
}

// Each row lists globals in some order and then looks at the bind requests themselves, so the
// choice of manager is checked on the bytes that a compositor would get.
TEST(WaylandWireSession, BindsTheStandardManagerWhereOfferedAndTheWlrOneOtherwise) {
  struct GlobalsCase {
    std::string name;
    std::vector<Bytes> globals;
    // Whether both a seat and a usable manager were listed; with either missing, request_device
    // must refuse.
    bool readable;
    Family family;
    std::string bound;  // the manager's interface name in the bind request
  };
  // Listed at version 7, and the wlr manager at 2, so that a bind which merely copied the listed
  // version would fail the check for version 1.
  const Bytes seat = global(kSeatName, "wl_seat", 7);
  const Bytes wlr = global(kWlrName, "zwlr_data_control_manager_v1", 2);
  const Bytes ext = global(kExtName, "ext_data_control_manager_v1", 1);
  const Bytes other = global(13, "wl_compositor", 4);
  // With both managers listed, ext wins in either order. Once ext is removed the session must fall
  // back to wlr, so it has to remember the wlr manager even while ext is preferred.
  const GlobalsCase cases[] = {
      {"wlr only", {seat, other, wlr}, true, Family::wlr, "zwlr_data_control_manager_v1"},
      {"ext only", {ext, seat}, true, Family::ext, "ext_data_control_manager_v1"},
      {"both, wlr first", {seat, wlr, ext}, true, Family::ext, "ext_data_control_manager_v1"},
      {"both, ext first", {ext, wlr, seat}, true, Family::ext, "ext_data_control_manager_v1"},
      {"no seat", {wlr, ext}, false, Family::none, ""},
      {"no manager", {seat, other}, false, Family::none, ""},
      {"ext removed before it was bound",
       {seat, ext, wlr, message(kRegistry, kRegistryGlobalRemove, {word(kExtName)})},
       true,
       Family::wlr,
       "zwlr_data_control_manager_v1"},
      {"a manager of version 0 is none", {seat, global(kExtName, "ext_data_control_manager_v1", 0)}, false,
       Family::none, ""},
      {"a name that only begins like one", {seat, global(kWlrName, "zwlr_data_control_manager_v1x", 2)}, false,
       Family::none, ""},
  };
  for (const GlobalsCase& row : cases) {
    SCOPED_TRACE(row.name);
    // The device is not requested here, because the test calls request_device itself and needs its
    // binds still in the queue.
    Session* session = session_with(row.globals, false);
    EXPECT_EQ(can_read_clipboard(*session), row.readable);
    // Drops the registry request made by session_with, so the seat's bind is the first message in
    // the queue.
    session->out_length = 0;
    EXPECT_EQ(request_device(session), row.readable);
    EXPECT_EQ(session->family, row.family);
    if (!row.readable) continue;
    // bind seat, bind manager, get_data_device.
    auto requests = queued(*session);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], std::make_pair(kRegistry, static_cast<std::uint32_t>(kRegistryBind)));
    EXPECT_EQ(requests[2], std::make_pair(session->manager, static_cast<std::uint32_t>(kManagerGetDataDevice)));
    // The second bind names the manager and asks for version 1.
    Header header;
    // Read for its size alone: the seat's bind lies in front, and its length tells where the
    // manager's bind begins.
    ASSERT_EQ(read_header(session->out, session->out_length, &header), Frame::whole);
    const unsigned char* bind = session->out + header.size;
    Argument arguments[kMostArguments];
    int count = 0;
    int used = 0;
    // The upper half of the second header word is the whole size, so 8 comes off for the header.
    // The arguments are the global's name, interface, version and new id, which is why the checks
    // below use 1, 2 and 3.
    ASSERT_TRUE(read_arguments("usun", bind + 8, (word_in(bind + 4) >> 16) - 8, 0, arguments, &count, &used));
    EXPECT_EQ(std::string(arguments[1].bytes), row.bound);
    EXPECT_EQ(arguments[2].word, 1u);
    // The id given out in the bind must be the one the session keeps, or later requests would go
    // to another object.
    EXPECT_EQ(arguments[3].word, session->manager);
  }
}

// Offers are created by the compositor, so their ids come from the server's range; the row with id
// 5 below shows that one from the client's range is refused.
constexpr std::uint32_t kOfferA = kFirstServerId;
constexpr std::uint32_t kOfferB = kFirstServerId + 1;

// The globals of a compositor that offers the seat and the wlr manager.
std::vector<Bytes> plain_globals() {
  return {global(kSeatName, "wl_seat", 7), global(kWlrName, "zwlr_data_control_manager_v1", 2)};
}

// Each row plays its events into a fresh session in one go, then compares the current offer, its
// best text type and the destroy requests queued. Offers are announced first and named by a
// selection later, and the session has to keep their types apart until then.
TEST(WaylandWireSession, FollowsTheClipboardsOfferAndLetsGoOfEveryOtherAtOnce) {
  // Needed just for the device's id, which the rows put into their events. Every session is set up
  // by the same steps, so the id holds for the later ones too.
  Session* probe = session_with(plain_globals());
  const std::uint32_t device = probe->device;
  auto data_offer = [&](std::uint32_t id) { return message(device, kDeviceDataOffer, {word(id)}); };
  auto type = [](std::uint32_t id, const std::string& name) { return message(id, kOfferOffer, {text(name)}); };
  auto selection = [&](std::uint32_t id) { return message(device, kDeviceSelection, {word(id)}); };
  auto primary = [&](std::uint32_t id) { return message(device, kDevicePrimarySelection, {word(id)}); };
  const Bytes bad_string = joined({words({kOfferA, 16u << 16 | kOfferOffer, 5}), {'a', 'b', 'c', 'd', 'e', 0, 0, 0}});
  struct EventsCase {
    std::string name;
    std::vector<Bytes> events;
    // 0 when the clipboard is empty.
    std::uint32_t current;      // the clipboard's offer after them
    const char* best;           // its best text type, or null
    std::vector<std::uint32_t> destroyed;  // offers whose destroy was queued, in order
    bool failed;
    bool finished;
  };
  // An unnamed offer is kept when another is named, since a primary selection may still claim it.
  // An offer is let go once the primary selection names it or the clipboard moves on: A selected,
  // then B selected, queues a destroy for A. Naming the same offer twice must queue nothing, and a
  // selection of an unknown offer leaves the clipboard empty without failing.
  const EventsCase cases[] = {
      {"a text offer", {data_offer(kOfferA), type(kOfferA, "text/plain"), type(kOfferA, "UTF8_STRING"), selection(kOfferA)},
       kOfferA, "UTF8_STRING", {}, false, false},
      {"the best type whatever the order",
       {data_offer(kOfferA), type(kOfferA, "TEXT"), type(kOfferA, "text/plain;charset=utf-8"), selection(kOfferA)},
       kOfferA, "text/plain;charset=utf-8", {}, false, false},
      {"an image only", {data_offer(kOfferA), type(kOfferA, "image/png"), selection(kOfferA)}, kOfferA, nullptr, {},
       false, false},
      {"an empty clipboard", {selection(0)}, 0, nullptr, {}, false, false},
      {"an offer that no selection has named yet, when the next is named",
       {data_offer(kOfferA), type(kOfferA, "TEXT"), data_offer(kOfferB), type(kOfferB, "STRING"), selection(kOfferB)},
       kOfferB, "STRING", {}, false, false},
      {"both offers before their selections, the clipboard named first",
       {data_offer(kOfferA), type(kOfferA, "TEXT"), data_offer(kOfferB), type(kOfferB, "STRING"), selection(kOfferA),
        primary(kOfferB)},
       kOfferA, "TEXT", {kOfferB}, false, false},
      {"both offers before their selections, the primary selection named first",
       {data_offer(kOfferA), type(kOfferA, "TEXT"), data_offer(kOfferB), type(kOfferB, "STRING"), primary(kOfferB),
        selection(kOfferA)},
       kOfferA, "TEXT", {kOfferB}, false, false},
      {"a selection that replaces the clipboard's offer",
       {data_offer(kOfferA), type(kOfferA, "TEXT"), selection(kOfferA), data_offer(kOfferB), type(kOfferB, "STRING"),
        selection(kOfferB)},
       kOfferB, "STRING", {kOfferA}, false, false},
      {"the clipboard emptied", {data_offer(kOfferA), type(kOfferA, "TEXT"), selection(kOfferA), selection(0)}, 0,
       nullptr, {kOfferA}, false, false},
      {"the same selection twice", {data_offer(kOfferA), type(kOfferA, "TEXT"), selection(kOfferA), selection(kOfferA)},
       kOfferA, "TEXT", {}, false, false},
      {"a primary selection's offer", {data_offer(kOfferA), type(kOfferA, "TEXT"), primary(kOfferA)}, 0, nullptr,
       {kOfferA}, false, false},
      {"a selection naming an offer never made", {selection(kOfferB)}, 0, nullptr, {}, false, false},
      {"each unnamed offer keeps its own types",
       {data_offer(kOfferA), data_offer(kOfferB), type(kOfferA, "TEXT"), selection(kOfferB)}, kOfferB, nullptr, {},
       false, false},
      {"types of an offer let go are skipped",
       {data_offer(kOfferA), type(kOfferA, "TEXT"), primary(kOfferA), type(kOfferA, "STRING"), selection(kOfferA)}, 0,
       nullptr, {kOfferA}, false, false},
      {"events of unknown objects and opcodes are skipped",
       {message(77, 0, {text("anything"), word(3)}), message(device, 9, {word(1), word(2)}),
        message(kFirstServerId + 9, 0, {word(1)}), data_offer(kOfferA), type(kOfferA, "TEXT"), selection(kOfferA)},
       kOfferA, "TEXT", {}, false, false},
      {"an offer with one of our ids", {data_offer(5)}, 0, nullptr, {}, true, false},
      {"an offer whose id is alive", {data_offer(kOfferA), selection(kOfferA), data_offer(kOfferA)}, kOfferA, nullptr,
       {}, true, false},
      {"a string without its NUL", {data_offer(kOfferA), bad_string}, 0, nullptr, {}, true, false},
      {"an event with a word too many", {message(device, kDeviceSelection, {word(0), word(0)})}, 0, nullptr, {}, true,
       false},
      {"a fatal error", {message(kDisplayId, kDisplayError, {word(device), word(1), text("bad")})}, 0, nullptr, {},
       true, false},
      {"a fatal error after the display's id was said to be deleted",
       {message(kDisplayId, kDisplayDeleteId, {word(kDisplayId)}),
        message(kDisplayId, kDisplayError, {word(device), word(1), text("bad")}), data_offer(kOfferA),
        type(kOfferA, "TEXT"), selection(kOfferA)},
       0, nullptr, {}, true, false},
      {"the device finished", {message(device, kDeviceFinished, {})}, 0, nullptr, {}, false, true},
  };
  for (const EventsCase& row : cases) {
    SCOPED_TRACE(row.name);
    Session* session = session_with(plain_globals());
    Bytes bytes = joined(row.events);
    std::size_t taken = feed(session, bytes);
    EXPECT_EQ(session->failed, row.failed);
    // A failed session may stop in the middle of the bytes, so full consumption is asked for just
    // where no failure is expected.
    if (!row.failed) {
      EXPECT_EQ(taken, bytes.size());
    }
    EXPECT_EQ(session->finished, row.finished);
    // After a failure the offers and the queue are not compared, so the remaining columns of such
    // a row have no effect.
    if (row.failed) continue;
    EXPECT_EQ(session->current.id, row.current);
    const char* best = best_text_type(session->current);
    // Null becomes the word "none" on both sides, so a missing type compares as text and prints
    // readably.
    EXPECT_EQ(best == nullptr ? std::string("none") : std::string(best), row.best == nullptr ? "none" : row.best);
    std::vector<std::uint32_t> destroyed;
    for (auto [object, opcode] : queued(*session)) {
      // Events may cause no request other than an offer's destroy, so any other opcode in the
      // queue is an error.
      EXPECT_EQ(opcode, static_cast<std::uint32_t>(kOfferDestroy));
      destroyed.push_back(object);
    }
    EXPECT_EQ(destroyed, row.destroyed);
    // An offer can be held for reading just when it has a text type: an image alone and an empty
    // clipboard are both turned down. This comes after the queue was checked, so it cannot disturb
    // that.
    EXPECT_EQ(hold_current(session), row.best != nullptr);
  }
}

TEST(WaylandWireSession, KeepsABoundedCountOfObjectsWhateverTheCompositorSends) {
  Session* session = session_with(plain_globals());
  // The objects that the setup itself keeps alive; the bound below is measured on top of them.
  const int before = live_objects(*session);
  // Offers without end, none named by a selection: the oldest is let go when one too many comes.
  Bytes flood;
  // Each announcement is 12 bytes, so the flood is 60000 bytes, and each id is one above the last.
  constexpr std::uint32_t kOffers = 5000;
  for (std::uint32_t index = 0; index < kOffers; ++index) {
    Bytes one = message(session->device, kDeviceDataOffer, {word(kFirstServerId + index)});
    flood.insert(flood.end(), one.begin(), one.end());
  }
  std::size_t at = 0;
  int rounds = 0;
  // Stands in for a client's loop: take what can be taken, send the queue, go on from the first
  // byte not taken.
  while (at < flood.size() && !session->failed) {
    int used = 0;
    std::size_t taken = take_messages(session, flood.data() + at, flood.size() - at, 0, &used);
    // Taking stops while the requests' queue is full, and goes on once they are sent.
    EXPECT_LE(session->out_length, sizeof session->out);
    // Taking nothing is allowed just while requests wait to be sent. With an empty queue it would
    // mean no progress, and this loop would not end.
    ASSERT_TRUE(taken > 0 || session->out_length > 0);
    at += taken;
    // Plays the part of sending the queue, which makes room for the next destroy requests.
    session->out_length = 0;
    ++rounds;
    EXPECT_LE(live_objects(*session), before + kMostUnnamedOffers);
  }
  EXPECT_FALSE(session->failed);
  EXPECT_EQ(at, flood.size());
  // More than one round shows that the queue did fill up and that taking resumed, which a single
  // pass would leave untested.
  EXPECT_GT(rounds, 1);
  ASSERT_EQ(session->unnamed_count, kMostUnnamedOffers);
  for (int index = 0; index < kMostUnnamedOffers; ++index) {
    // The survivors are the newest offers, oldest first: the last slot holds kFirstServerId +
    // 4999, and the slot before it 4998.
    EXPECT_EQ(session->unnamed[index].id, kFirstServerId + kOffers - kMostUnnamedOffers + index);
  }
}

TEST(WaylandWireSession, LeavesAMessageStillArrivingForLater) {
  // Supplies the device's id for the messages; the bytes are complete before the loop restarts the
  // session.
  Session* session = session_with(plain_globals());
  Bytes bytes = joined({message(session->device, kDeviceDataOffer, {word(kOfferA)}),
                        message(kOfferA, kOfferOffer, {text("text/plain")})});
  // Cuts the 36 bytes at each place short of the end: the offer's announcement is 12 bytes, and
  // its type message is 8 + 4 + 12 = 24.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    Session* fresh = session_with(plain_globals());
    std::size_t taken = feed(fresh, Bytes(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
    EXPECT_FALSE(fresh->failed);
    // Below 12 bytes nothing is whole, so nothing is taken. From 12 to 35 the first message is
    // taken alone, and the started second one must stay for the caller to pass again.
    EXPECT_EQ(taken, cut < 12 ? 0u : 12u);
  }
}

TEST(WaylandWireSession, ARoundTripEndsOnlyWithItsOwnCallback) {
  Session* session = session_with(plain_globals());
  // Two round trips are started without an answer between them, so the session waits on the second
  // callback and has given up on the first.
  ASSERT_TRUE(request_sync(session));
  std::uint32_t first = session->callback;
  ASSERT_TRUE(request_sync(session));
  std::uint32_t second = session->callback;
  EXPECT_NE(first, second);
  // The forgotten callback's answer is skipped; the one waited on ends the round trip and is
  // gone after it.
  feed(session, message(first, kCallbackDone, {word(1)}));
  EXPECT_FALSE(session->callback_done);
  feed(session, message(second, kCallbackDone, {word(2)}));
  EXPECT_TRUE(session->callback_done);
  // Counted once the callback is done. Its object is already gone by then, so the compositor's
  // notice that the id was deleted must change neither the count nor the session's health.
  int objects = live_objects(*session);
  feed(session, message(kDisplayId, kDisplayDeleteId, {word(second)}));
  EXPECT_EQ(live_objects(*session), objects);
  EXPECT_FALSE(session->failed);
}

// Places the callback's answer between two groups of events and sends all of it in one go. The
// session has to note the offer at the moment of the answer, since by the time feed returns the
// later events have been applied as well.
TEST(WaylandWireSession, NotesTheClipboardsOfferAsItStoodWhenTheRoundTripWasAnswered) {
  Session* probe = session_with(plain_globals());
  const std::uint32_t device = probe->device;
  const Bytes offer_a = joined({message(device, kDeviceDataOffer, {word(kOfferA)}),
                                message(kOfferA, kOfferOffer, {text("TEXT")}), message(device, kDeviceSelection, {word(kOfferA)})});
  // Lists no types, as this test compares ids alone.
  const Bytes offer_b = joined({message(device, kDeviceDataOffer, {word(kOfferB)}),
                                message(device, kDeviceSelection, {word(kOfferB)})});
  const Bytes emptied = message(device, kDeviceSelection, {word(0)});
  struct AnswerCase {
    std::string name;
    std::vector<Bytes> before;  // events before the callback's answer
    std::vector<Bytes> after;   // events after it, taken in the same go
    std::uint32_t when_done;
    std::uint32_t current;
  };
  // The last two rows tell the two values apart: with B selected after the answer, the noted offer
  // stays A while the current one is B.
  const AnswerCase cases[] = {
      {"no change", {offer_a}, {}, kOfferA, kOfferA},
      {"replaced before the answer", {offer_a, offer_b}, {}, kOfferB, kOfferB},
      {"emptied before the answer", {offer_a, emptied}, {}, 0, 0},
      {"replaced after the answer", {offer_a}, {offer_b}, kOfferA, kOfferB},
      {"emptied after the answer", {offer_a}, {emptied}, kOfferA, 0},
  };
  for (const AnswerCase& row : cases) {
    SCOPED_TRACE(row.name);
    Session* session = session_with(plain_globals());
    ASSERT_TRUE(request_sync(session));
    std::vector<Bytes> events = row.before;
    // Built inside the loop, because the callback's id is known only after request_sync.
    events.push_back(message(session->callback, kCallbackDone, {word(1)}));
    events.insert(events.end(), row.after.begin(), row.after.end());
    Bytes bytes = joined(events);
    EXPECT_EQ(feed(session, bytes), bytes.size());
    EXPECT_TRUE(session->callback_done);
    EXPECT_EQ(session->current_when_done, row.when_done);
    EXPECT_EQ(session->current.id, row.current);
  }
}

// Follows one offer through hold, receive, replacement and release, looking at the queue after
// each step to see when its destroy is sent.
TEST(WaylandWireSession, KeepsTheOfferBeingReadUntilItIsClosed) {
  Session* session = session_with(plain_globals());
  const std::uint32_t device = session->device;
  feed(session, joined({message(device, kDeviceDataOffer, {word(kOfferA)}), message(kOfferA, kOfferOffer, {text("TEXT")}),
                        message(device, kDeviceSelection, {word(kOfferA)})}));
  // Has to come before request_receive, which reads from the held offer.
  ASSERT_TRUE(hold_current(session));
  ASSERT_TRUE(request_receive(session));
  auto requests = queued(*session);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], std::make_pair(kOfferA, static_cast<std::uint32_t>(kOfferReceive)));
  session->out_length = 0;
  // A new owner meanwhile: the offer being read is not destroyed under the read.
  feed(session, joined({message(device, kDeviceDataOffer, {word(kOfferB)}), message(device, kDeviceSelection, {word(kOfferB)})}));
  EXPECT_EQ(session->current.id, kOfferB);
  // Naming B would normally queue a destroy for A at once. While A is held that is put off until
  // release_held.
  EXPECT_TRUE(queued(*session).empty());
  // A is no longer the clipboard's offer, so letting go of it queues the delayed destroy. B is
  // current and stays.
  release_held(session);
  requests = queued(*session);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], std::make_pair(kOfferA, static_cast<std::uint32_t>(kOfferDestroy)));
  session->out_length = 0;
  // Takes the rest down from the inside out: the current offer, then the device, then the manager
  // that made the device.
  EXPECT_TRUE(request_release(session));
  requests = queued(*session);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], std::make_pair(kOfferB, static_cast<std::uint32_t>(kOfferDestroy)));
  EXPECT_EQ(requests[1].second, static_cast<std::uint32_t>(kDeviceDestroy));
  EXPECT_EQ(requests[2].second, static_cast<std::uint32_t>(kManagerDestroy));
}

TEST(WaylandClientAddress, NamesTheSocketAsWaylandDisplayAndTheRuntimeDirectorySay) {
  // The display and the directory stand for the two environment values, with null for one that is
  // not set.
  struct AddressCase {
    std::string name;
    const char* display;
    const char* directory;
    const char* path;  // null: no address
  };
  // Longer than the path field of a Unix socket address, which holds 108 bytes on Linux. It is a
  // variable of its own because the row keeps just a pointer to its characters.
  const std::string long_name(200, 'w');
  // A display that begins with '/' is taken as the whole path, so it works without a directory.
  // Any other name needs an absolute directory, and "run" is refused.
  const AddressCase cases[] = {
      {"a name in the runtime directory", "wayland-1", "/run/user/1000", "/run/user/1000/wayland-1"},
      {"an absolute path", "/tmp/compositor", nullptr, "/tmp/compositor"},
      {"an absolute path ignores the directory", "/tmp/compositor", "/run/user/1000", "/tmp/compositor"},
      {"no display", nullptr, "/run/user/1000", nullptr},
      {"an empty display", "", "/run/user/1000", nullptr},
      {"a name without a directory", "wayland-1", nullptr, nullptr},
      {"a name with a relative directory", "wayland-1", "run", nullptr},
      {"too long for a socket", long_name.c_str(), "/run/user/1000", nullptr},
  };
  for (const AddressCase& row : cases) {
    SCOPED_TRACE(row.name);
    sockaddr_un address;
    bool made = ferrit::compositor_address(row.display, row.directory, &address);
    EXPECT_EQ(made, row.path != nullptr);
    // The address is read just after success, as a refusal promises nothing about its contents.
    if (made) {
      EXPECT_STREQ(address.sun_path, row.path);
    }
  }
}

// ---- The tables against the protocols' XML ---------------------------------------------------

std::string attribute(const std::string& tag, const std::string& name) {
  // The space in front keeps a longer attribute that ends in the same name from matching. For
  // "type" the key is a space, then type=", and the value runs up to the next quote.
  std::string key = " " + name + "=\"";
  std::size_t at = tag.find(key);
  // A missing attribute gives an empty string, which the scan below relies on to spot a new_id
  // with no interface.
  if (at == std::string::npos) return {};
  at += key.size();
  return tag.substr(at, tag.find('"', at) - at);
}

// Reads the XML's messages of `interface` with a plain scan of its tags: enough for the
// scanner's own files.
bool list_messages(const std::string& path, const std::string& interface, std::vector<std::pair<std::string, std::string>>* requests,
                   std::vector<std::pair<std::string, std::string>>* events) {
  std::ifstream file(path);
  if (!file) return false;
  std::stringstream whole;
  whole << file.rdbuf();
  std::string xml = whole.str();
  // The closing quote is part of the search, so wl_data_device does not find
  // wl_data_device_manager.
  std::size_t start = xml.find("<interface name=\"" + interface + "\"");
  if (start == std::string::npos) return false;
  std::size_t end = xml.find("</interface>", start);
  // The list that holds the message being read, or null between messages, so an argument is added
  // to the right signature.
  std::vector<std::pair<std::string, std::string>>* into = nullptr;
  for (std::size_t at = xml.find('<', start); at < end; at = xml.find('<', at + 1)) {
    // The tag from its '<' up to but without the '>'. The tests below ask whether it begins with a
    // given word.
    std::string tag = xml.substr(at, xml.find('>', at) - at);
    if (tag.rfind("<request ", 0) == 0 || tag.rfind("<event ", 0) == 0) {
      into = tag[1] == 'r' ? requests : events;
      into->emplace_back(attribute(tag, "name"), "");
    } else if (tag.rfind("<arg ", 0) == 0 && into != nullptr) {
      std::string type = attribute(tag, "type");
      std::string& signature = into->back().second;
      // The mark goes in front of the letter, in the same order as the signatures that
      // read_arguments takes.
      if (attribute(tag, "allow-null") == "true") signature += '?';
      // The protocol's argument types and their signature letters. The registry's bind shows the
      // whole path: a uint and an untyped new_id give "un", and the insertion below turns that
      // into "usun", the signature used to read the bind requests above.
      const std::pair<const char*, char> letters[] = {{"int", 'i'}, {"uint", 'u'}, {"fixed", 'f'}, {"string", 's'},
                                                      {"object", 'o'}, {"new_id", 'n'}, {"array", 'a'}, {"fd", 'h'}};
      for (auto [word_type, letter] : letters) {
        if (type == word_type) signature += letter;
      }
      // An untyped new_id goes on the wire as the interface's name and version first.
      if (type == "new_id" && attribute(tag, "interface").empty()) signature.insert(signature.size() - 1, "su");
    } else if (tag.rfind("</request", 0) == 0 || tag.rfind("</event", 0) == 0) {
      into = nullptr;
    }
  }
  return true;
}

// Compares by position, since a message's place in its interface is its opcode on the wire. A
// message left out or swapped would send every later one under the wrong number.
void expect_listed(const Message* ours, int count, const std::vector<std::pair<std::string, std::string>>& listed) {
  // Ours may stop early: messages after the last one we send or take need no entry.
  ASSERT_LE(count, static_cast<int>(listed.size()));
  for (int index = 0; index < count; ++index) {
    SCOPED_TRACE(ours[index].name);
    EXPECT_EQ(listed[index].first, ours[index].name);
    EXPECT_EQ(listed[index].second, ours[index].signature);
  }
}

// Reads the requests and events of each interface from the XML and holds the client's own tables
// against them, names and signatures both.
TEST(WaylandWireTables, AreTheProtocolsOwnMessagesInTheirOrder) {
  struct TableCase {
    std::string name;
    std::string path;
    Interface interface;
    // Decides which of the two protocols' names interface_name gives for the manager, device and
    // offer.
    Family family;
  };
  const std::string core = WAYLAND_CORE_XML;
  const std::string wlr = std::string(PROTOCOL_XML_DIRECTORY) + "/wlr-data-control-unstable-v1.xml";
  const std::string ext = std::string(PROTOCOL_XML_DIRECTORY) + "/ext-data-control-v1.xml";
  const TableCase cases[] = {
      {"display", core, Interface::display, Family::wlr},   {"registry", core, Interface::registry, Family::wlr},
      {"callback", core, Interface::callback, Family::wlr}, {"seat", core, Interface::seat, Family::wlr},
      {"wlr manager", wlr, Interface::manager, Family::wlr}, {"wlr device", wlr, Interface::device, Family::wlr},
      {"wlr offer", wlr, Interface::offer, Family::wlr},     {"ext manager", ext, Interface::manager, Family::ext},
      {"ext device", ext, Interface::device, Family::ext},   {"ext offer", ext, Interface::offer, Family::ext},
  };
  for (const TableCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::pair<std::string, std::string>> requests;
    std::vector<std::pair<std::string, std::string>> events;
    // Stops the test when the file or the interface is not found, rather than comparing against
    // empty lists.
    ASSERT_TRUE(list_messages(row.path, interface_name(row.interface, row.family), &requests, &events)) << row.path;
    // Looked up by interface without the family, so one table serves both protocols. The wlr and
    // ext rows check that same table against each XML, and an entry that fits just one of them
    // fails.
    const InterfaceMessages& ours = messages_of(row.interface);
    expect_listed(ours.requests, ours.request_count, requests);
    expect_listed(ours.events, ours.event_count, events);
  }
}

}  // namespace
