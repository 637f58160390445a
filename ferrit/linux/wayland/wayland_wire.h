// The Wayland wire protocol for the few interfaces a clipboard reader needs: messages framed
// and read over bytes, requests written into a buffer, and the state the compositor's events
// build (its globals, our objects, the clipboard's offer). Plain logic with no socket: every
// size, string, array and descriptor is checked against what arrived before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ferrit::wire {

// Two words: the object, then the size in bytes (header included) above the opcode.
constexpr std::size_t kHeaderBytes = 8;
// libwayland, on both sides, sends and accepts no longer message.
constexpr std::size_t kMostMessageBytes = 4096;
// More arguments than any message the reader knows has; a signature longer than this is ours
// to fix.
constexpr int kMostArguments = 8;
// Ids the compositor gives the objects it makes start here; ours are below.
constexpr std::uint32_t kFirstServerId = 0xFF000000u;
constexpr std::uint32_t kDisplayId = 1;
// Offers kept that no selection has named yet: a compositor makes the clipboard's and the
// primary selection's offers, each with its types, before it names them; when more come, the
// oldest is let go.
constexpr int kMostUnnamedOffers = 4;
// Objects alive at once: the display, registry, seat, manager, device, one callback, the
// clipboard's offer, the one being read and the unnamed ones; a compositor that makes more is
// refused rather than followed.
constexpr int kMostObjects = 16;
static_assert(kMostObjects >= 8 + kMostUnnamedOffers);
// Requests waiting to be sent; each event adds at most one short request, and taking events
// stops while less than a message's room is left.
constexpr std::size_t kOutBytes = 16384;

// ---- Framing -----------------------------------------------------------------------------

struct Header {
  std::uint32_t object = 0;
  std::uint32_t opcode = 0;
  std::uint32_t size = 0;  // the whole message, header included
};

// What a look at the start of the arrived bytes finds.
enum class Frame { whole, partial, malformed };

// Reads the header of the message at `bytes`: whole when all of it has arrived, partial when
// more bytes must come first, malformed when its size cannot be a message's.
Frame read_header(const unsigned char* bytes, std::size_t count, Header* header);

// One argument as it came: `word` for int, uint, fixed, object, new_id and fd (the
// descriptor's place among those passed); `bytes` for a string (without its NUL; null when
// the string is null) and an array.
struct Argument {
  std::uint32_t word = 0;
  std::string_view bytes;
  bool null = false;
};

// Reads the body of a message (after its header) by `signature`, the scanner's letters: i u f
// s o n a h, a `?` before s or o where null is allowed. Every argument must lie within the
// body and the body must hold nothing after them; a string ends with its one NUL where its
// length says; a new_id is never 0; an fd takes the next of `descriptors` passed ones. False
// on any breach; `*count` arguments read and `*descriptors_used`.
bool read_arguments(std::string_view signature, const unsigned char* body, std::size_t length, int descriptors,
                    Argument* arguments, int* count, int* descriptors_used);

// A request being written into a bounded buffer; `failed` once one did not fit.
struct Writer {
  unsigned char* bytes = nullptr;
  std::size_t capacity = 0;
  std::size_t length = 0;
  std::size_t started = 0;  // where the message being written begins
  bool failed = false;
};

void begin_message(Writer* writer, std::uint32_t object, std::uint32_t opcode);
void put_word(Writer* writer, std::uint32_t word);
// A string with its length word, its NUL and padding.
void put_string(Writer* writer, std::string_view text);
// Fills in the message's size; false when it, or anything before it, did not fit.
bool end_message(Writer* writer);

// ---- The interfaces ----------------------------------------------------------------------

enum class Interface : std::uint8_t { none, display, registry, callback, seat, manager, device, offer };

// The data-control protocol bound: the standard one where offered, the wlr one otherwise;
// their messages are the same, in the same order.
enum class Family : std::uint8_t { none, ext, wlr };

// One message of an interface, as its XML names and types it.
struct Message {
  const char* name;
  const char* signature;
};

struct InterfaceMessages {
  const char* name;  // the wlr name for the data-control interfaces
  const Message* requests;
  int request_count;
  const Message* events;
  int event_count;
};

// The messages the reader knows, in the XML's order, so that a message's place is its opcode.
const InterfaceMessages& messages_of(Interface interface);
// The name of a data-control interface in `family`, as the registry and the XML give it.
const char* interface_name(Interface interface, Family family);

// Opcodes, each its message's place in the table above.
enum DisplayRequest : std::uint32_t { kDisplaySync = 0, kDisplayGetRegistry = 1 };
enum DisplayEvent : std::uint32_t { kDisplayError = 0, kDisplayDeleteId = 1 };
enum RegistryRequest : std::uint32_t { kRegistryBind = 0 };
enum RegistryEvent : std::uint32_t { kRegistryGlobal = 0, kRegistryGlobalRemove = 1 };
enum CallbackEvent : std::uint32_t { kCallbackDone = 0 };
enum ManagerRequest : std::uint32_t { kManagerGetDataDevice = 1, kManagerDestroy = 2 };
enum DeviceRequest : std::uint32_t { kDeviceDestroy = 1 };
enum DeviceEvent : std::uint32_t {
  kDeviceDataOffer = 0,
  kDeviceSelection = 1,
  kDeviceFinished = 2,
  kDevicePrimarySelection = 3
};
enum OfferRequest : std::uint32_t { kOfferReceive = 0, kOfferDestroy = 1 };
enum OfferEvent : std::uint32_t { kOfferOffer = 0 };

// ---- The session: what the compositor has told, and the requests that answer it ----------

// The MIME types that carry text, best first; owners that came through Xwayland offer the X
// names.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};
constexpr int kTextTypeCount = static_cast<int>(sizeof kTextTypes / sizeof kTextTypes[0]);

// An offer of the compositor's and the text types it has listed, one bit per rank.
struct Offer {
  std::uint32_t id = 0;
  unsigned text_types = 0;
};

struct Object {
  std::uint32_t id = 0;  // 0: a free place
  Interface interface = Interface::none;
};

struct Global {
  std::uint32_t name = 0;  // 0: none offered
  std::uint32_t version = 0;
};

struct Session {
  Object objects[kMostObjects];
  std::uint32_t next_id = kDisplayId + 1;
  std::uint32_t registry = 0;
  std::uint32_t seat = 0;
  std::uint32_t manager = 0;
  std::uint32_t device = 0;
  std::uint32_t callback = 0;  // the round trip waited on
  bool callback_done = false;
  // The clipboard's offer as it stood when the callback was done: events that follow the
  // answer, taken with it, do not change what the compositor had done by then.
  std::uint32_t current_when_done = 0;
  Global seat_global;
  Global ext_global;
  Global wlr_global;
  Family family = Family::none;
  bool finished = false;  // the device is gone
  bool failed = false;    // the compositor sent a fatal error or a message we cannot read
  Offer unnamed[kMostUnnamedOffers];  // offers no selection has named yet, oldest first
  int unnamed_count = 0;
  Offer current;  // the clipboard's offer
  Offer held;     // the offer being read, kept until it is released
  std::size_t out_length = 0;
  // Only the first `out_length` bytes count: the buffer has no initializer, so that a fresh
  // session touches no more of it than its requests fill.
  unsigned char out[kOutBytes];
};

// Makes `session` a fresh one: only the display exists, and nothing is queued.
void start_session(Session* session);

// Each queues a request; false (and the session failed) when it cannot.
bool request_registry(Session* session);
// A round trip's callback: `callback_done` is set once its answer has come.
bool request_sync(Session* session);
// Binds the seat and the best data-control manager offered and asks for the seat's device.
bool request_device(Session* session);
// Asks the held offer's owner for its best text type; the pipe's write end goes with the
// request's bytes as the sender's ancillary data.
bool request_receive(Session* session);
// Lets go of the device, and of the manager and seat, before disconnecting.
bool request_release(Session* session);

// True when the registry has offered a seat and a data-control manager.
bool can_read_clipboard(const Session& session);
// The best text type of `offer`, or null when it has none.
const char* best_text_type(const Offer& offer);

// The clipboard's offer is the one read from now on; false when it holds no text.
bool hold_current(Session* session);
// Lets go of the held offer.
void release_held(Session* session);

// Takes the whole messages at the start of `bytes` with `descriptors` passed alongside,
// applying each event to the session; unknown objects and events are skipped by their size.
// Gives the bytes taken: what is left is a message still arriving, or stays for when the
// requests have been sent; `*descriptors_used` is set to the descriptors the events took. A
// message that cannot be read sets `failed` and ends the taking.
std::size_t take_messages(Session* session, const unsigned char* bytes, std::size_t count, int descriptors,
                          int* descriptors_used);

}  // namespace ferrit::wire
