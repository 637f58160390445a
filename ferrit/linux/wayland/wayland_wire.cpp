/*
 * Builds and reads Wayland messages in memory and keeps the state of one client's session; nothing
 * here touches the socket. Requests go through a Writer into the session's `out` buffer, for the
 * caller to send. Received bytes go to take_messages, which frames each message, finds its
 * object's interface, decodes the arguments by the event's signature and applies them to the
 * session. An offer moves from the unnamed list to `current` when a selection names it, and is
 * copied to `held` for reading. The order is start_session, request_registry, request_device once
 * the globals are in, then hold_current, request_receive and release_held.
 */
#include "ferrit/linux/wayland/wayland_wire.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace ferrit::wire {
namespace {

// Arguments and strings are padded to whole words.
constexpr std::size_t kWordBytes = 4;
// The versions bound: the first of each interface does all that a reader needs.
constexpr std::uint32_t kSeatVersion = 1;
constexpr std::uint32_t kManagerVersion = 1;

// ---- The messages, in the order of wayland.xml and of our two data-control descriptions ----

constexpr Message kDisplayRequests[] = {{"sync", "n"}, {"get_registry", "n"}};
// Each letter is one argument as read_arguments decodes it: `u` a number, `o` an object, `n` a new
// object's id, `s` a string, `h` a descriptor; `?` lets the next one be null.
constexpr Message kDisplayEvents[] = {{"error", "ous"}, {"delete_id", "u"}};
// bind's new_id has no interface in the XML, so on the wire it is the interface's name, its
// version and the id.
constexpr Message kRegistryRequests[] = {{"bind", "usun"}};
constexpr Message kRegistryEvents[] = {{"global", "usu"}, {"global_remove", "u"}};
constexpr Message kCallbackEvents[] = {{"done", "u"}};
constexpr Message kSeatRequests[] = {{"get_pointer", "n"}, {"get_keyboard", "n"}, {"get_touch", "n"}, {"release", ""}};
constexpr Message kSeatEvents[] = {{"capabilities", "u"}, {"name", "s"}};
// create_data_source is not sent here but has to stay listed, because a message's place is its
// opcode: get_data_device is 1 and destroy is 2.
constexpr Message kManagerRequests[] = {{"create_data_source", "n"}, {"get_data_device", "no"}, {"destroy", ""}};
constexpr Message kDeviceRequests[] = {
    {"set_selection", "?o"}, {"destroy", ""}, {"set_primary_selection", "?o"}};
// A selection of object 0 is valid and means that the clipboard is empty, hence the `?`.
constexpr Message kDeviceEvents[] = {
    {"data_offer", "n"}, {"selection", "?o"}, {"finished", ""}, {"primary_selection", "?o"}};
// The `h` of receive takes no bytes in the message, so request_receive writes the string alone.
constexpr Message kOfferRequests[] = {{"receive", "sh"}, {"destroy", ""}};
constexpr Message kOfferEvents[] = {{"offer", "s"}};

template <std::size_t N>
constexpr int count_of(const Message (&)[N]) {
  return static_cast<int>(N);
}

// With no events, every opcode is out of range, which is how take_messages skips a message for an
// object it does not know.
constexpr InterfaceMessages kNone = {"", nullptr, 0, nullptr, 0};
constexpr InterfaceMessages kDisplay = {"wl_display", kDisplayRequests, count_of(kDisplayRequests), kDisplayEvents,
                                        count_of(kDisplayEvents)};
constexpr InterfaceMessages kRegistry = {"wl_registry", kRegistryRequests, count_of(kRegistryRequests),
                                         kRegistryEvents, count_of(kRegistryEvents)};
constexpr InterfaceMessages kCallback = {"wl_callback", nullptr, 0, kCallbackEvents, count_of(kCallbackEvents)};
constexpr InterfaceMessages kSeat = {"wl_seat", kSeatRequests, count_of(kSeatRequests), kSeatEvents,
                                     count_of(kSeatEvents)};
// The ext family shares these three data-control tables; only the names differ, and interface_name
// gives those.
constexpr InterfaceMessages kManager = {"zwlr_data_control_manager_v1", kManagerRequests, count_of(kManagerRequests),
                                        nullptr, 0};
constexpr InterfaceMessages kDevice = {"zwlr_data_control_device_v1", kDeviceRequests, count_of(kDeviceRequests),
                                       kDeviceEvents, count_of(kDeviceEvents)};
constexpr InterfaceMessages kOffer = {"zwlr_data_control_offer_v1", kOfferRequests, count_of(kOfferRequests),
                                      kOfferEvents, count_of(kOfferEvents)};

// The opcodes are the messages' places.
constexpr bool named(const Message* messages, std::uint32_t opcode, std::string_view name) {
  // Evaluated at compile time, so an opcode constant beyond its table stops the build just as a
  // wrong name does.
  return std::string_view(messages[opcode].name) == name;
}
static_assert(named(kDisplayRequests, kDisplaySync, "sync") && named(kDisplayRequests, kDisplayGetRegistry, "get_registry"));
static_assert(named(kDisplayEvents, kDisplayError, "error") && named(kDisplayEvents, kDisplayDeleteId, "delete_id"));
static_assert(named(kRegistryRequests, kRegistryBind, "bind"));
static_assert(named(kRegistryEvents, kRegistryGlobal, "global") &&
              named(kRegistryEvents, kRegistryGlobalRemove, "global_remove"));
static_assert(named(kCallbackEvents, kCallbackDone, "done"));
static_assert(named(kManagerRequests, kManagerGetDataDevice, "get_data_device") &&
              named(kManagerRequests, kManagerDestroy, "destroy"));
static_assert(named(kDeviceRequests, kDeviceDestroy, "destroy"));
static_assert(named(kDeviceEvents, kDeviceDataOffer, "data_offer") && named(kDeviceEvents, kDeviceSelection, "selection") &&
              named(kDeviceEvents, kDeviceFinished, "finished") &&
              named(kDeviceEvents, kDevicePrimarySelection, "primary_selection"));
static_assert(named(kOfferRequests, kOfferReceive, "receive") && named(kOfferRequests, kOfferDestroy, "destroy"));
static_assert(named(kOfferEvents, kOfferOffer, "offer"));

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8. A length close to the type's maximum
// would wrap to 0, so callers bound the length before they trust the result.
constexpr std::size_t padded(std::size_t length) { return (length + kWordBytes - 1) & ~(kWordBytes - 1); }

std::uint32_t word_at(const unsigned char* bytes) {
  std::uint32_t word;
  // Copied rather than read through a cast pointer, so the bytes need no alignment. The wire uses
  // the host's byte order, so nothing is swapped.
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// ---- Objects -----------------------------------------------------------------------------

Interface interface_of(const Session& session, std::uint32_t id) {
  // Id 0 marks a free place in the table, so it must not be searched for as an object.
  if (id == 0) return Interface::none;
  for (const Object& object : session.objects) {
    if (object.id == id) return object.interface;
  }
  return Interface::none;
}

bool add_object(Session* session, std::uint32_t id, Interface interface) {
  // An id stands for one object at a time: a second entry with the same id is refused, as is any
  // entry once the table is full.
  if (id == 0 || interface_of(*session, id) != Interface::none) return false;
  for (Object& object : session->objects) {
    if (object.id == 0) {
      object = {id, interface};
      return true;
    }
  }
  return false;
}

void remove_object(Session* session, std::uint32_t id) {
  if (id == 0) return;
  for (Object& object : session->objects) {
    if (object.id == id) object = Object{};
  }
}

// A fresh id of ours; ids are never reused, so that no late event can reach a newer object.
std::uint32_t new_object(Session* session, Interface interface) {
  // Our ids count up and must stay below the compositor's range. 0 means that the range or the
  // table is used up; `next_id` moves on only when the object was added.
  std::uint32_t id = session->next_id;
  if (id >= kFirstServerId || !add_object(session, id, interface)) return 0;
  ++session->next_id;
  return id;
}

// ---- Requests ----------------------------------------------------------------------------

// Marks the session failed; always false, for the caller to return.
bool fail(Session* session) {
  session->failed = true;
  return false;
}

// Starts behind the requests that already wait in `out`. Only finish_request moves `out_length`,
// so a request given up half way leaves no trace in what is sent.
Writer out_writer(Session* session) {
  Writer writer;
  writer.bytes = session->out;
  writer.capacity = sizeof session->out;
  writer.length = session->out_length;
  return writer;
}

// Keeps the request written, or fails the session when it did not fit.
bool finish_request(Session* session, Writer* writer) {
  if (!end_message(writer)) return fail(session);
  session->out_length = writer->length;
  return true;
}

bool request_without_arguments(Session* session, std::uint32_t object, std::uint32_t opcode) {
  Writer writer = out_writer(session);
  begin_message(&writer, object, opcode);
  return finish_request(session, &writer);
}

std::uint32_t bind_global(Session* session, const Global& global, Interface interface, std::string_view name,
                          std::uint32_t version) {
  std::uint32_t id = new_object(session, interface);
  // The session is not failed here when no id is to be had; request_device does that when it sees
  // the 0.
  if (id == 0) return 0;
  Writer writer = out_writer(session);
  begin_message(&writer, session->registry, kRegistryBind);
  put_word(&writer, global.name);
  put_string(&writer, name);
  // A client may not bind a higher version than the compositor announced.
  put_word(&writer, std::min(version, global.version));
  put_word(&writer, id);
  return finish_request(session, &writer) ? id : 0;
}

// An offer no one will read: destroyed at once, unless it is the one being read.
void release(Session* session, Offer* offer) {
  // The held offer keeps its place in the object table, so request_receive can still name it;
  // release_held destroys it later.
  if (offer->id != 0 && offer->id != session->held.id) {
    (void)request_without_arguments(session, offer->id, kOfferDestroy);
    // From here on, events still under way for this offer are skipped as an unknown object's.
    remove_object(session, offer->id);
  }
  *offer = Offer{};
}

// ---- Events ------------------------------------------------------------------------------

void global_added(Session* session, std::uint32_t name, std::string_view interface, std::uint32_t version) {
  // Name 0 marks an empty Global, so a global announced with it could not be told from none.
  if (name == 0 || version == 0) return;
  Global* global = nullptr;
  if (interface == kSeat.name) global = &session->seat_global;
  // Both managers are noted, since they may be announced in either order; request_device chooses
  // between them.
  if (interface == interface_name(Interface::manager, Family::ext)) global = &session->ext_global;
  if (interface == interface_name(Interface::manager, Family::wlr)) global = &session->wlr_global;
  // The first global of each kind is kept, so a second seat does not displace the one already
  // noted.
  if (global != nullptr && global->name == 0) *global = {name, version};
}

void global_removed(Session* session, std::uint32_t name) {
  // A seat that goes ends its device too; until it is bound, it is simply no longer there.
  Global* globals[] = {&session->seat_global, &session->ext_global, &session->wlr_global};
  for (Global* global : globals) {
    // The one manager id stands for both families: once either is bound, both managers' entries
    // stay as they are.
    bool bound = global == &session->seat_global ? session->seat != 0 : session->manager != 0;
    if (global->name == name && !bound) *global = Global{};
  }
}

// The unnamed offer `id`, or null.
Offer* unnamed_offer(Session* session, std::uint32_t id) {
  for (int index = 0; index < session->unnamed_count; ++index) {
    // Unused places hold id 0, and so does an empty selection; the check keeps the two from
    // matching.
    if (id != 0 && session->unnamed[index].id == id) return &session->unnamed[index];
  }
  return nullptr;
}

// Takes `offer`, one of the unnamed, out of their list, giving it.
Offer take_unnamed(Session* session, Offer* offer) {
  // Copied first because closing the gap overwrites it. The rest keep their order, oldest first:
  // taking 8 from 7, 8, 9 leaves 7, 9. Afterwards `offer` points at the next entry or an emptied
  // one, so callers use only the returned copy.
  Offer taken = *offer;
  Offer* end = session->unnamed + session->unnamed_count;
  std::copy(offer + 1, end, offer);
  *(end - 1) = Offer{};
  --session->unnamed_count;
  return taken;
}

void release_unnamed(Session* session) {
  while (session->unnamed_count > 0) {
    Offer oldest = take_unnamed(session, &session->unnamed[0]);
    release(session, &oldest);
  }
}

void offer_made(Session* session, std::uint32_t id) {
  // A compositor that makes offers without ever naming them costs us a few at a time.
  if (session->unnamed_count == kMostUnnamedOffers) {
    // Dropping the oldest keeps the array within its bound and leaves room for the store below.
    Offer oldest = take_unnamed(session, &session->unnamed[0]);
    release(session, &oldest);
  }
  // The compositor's ids must come from its own range and be new to the table. Anything else means
  // the two sides disagree about objects, so the session ends.
  if (id < kFirstServerId || !add_object(session, id, Interface::offer)) {
    session->failed = true;
    return;
  }
  // The types follow in events of their own, so the offer starts with none.
  session->unnamed[session->unnamed_count++] = {id, 0};
}

void type_offered(Session* session, std::uint32_t id, std::string_view type) {
  // Only the rank of each text type is kept: the length of the list costs nothing.
  Offer* offer = unnamed_offer(session, id);
  // Types may still arrive once the offer is the clipboard's. They do not reach `held`, which is a
  // copy made earlier.
  if (offer == nullptr && id == session->current.id) offer = &session->current;
  if (offer == nullptr) return;
  for (int rank = 0; rank < kTextTypeCount; ++rank) {
    // One bit per rank, so a type named twice counts once: rank 2 sets the value 4.
    if (type == kTextTypes[rank]) offer->text_types |= 1u << rank;
  }
}

void selection_changed(Session* session, std::uint32_t id) {
  // Naming the same offer again must not release it, since that would destroy the offer still in
  // force.
  if (id != 0 && id == session->current.id) return;
  // This comes before the lookup, so that id 0 or an unknown id leaves `current` empty instead of
  // showing the previous offer.
  release(session, &session->current);
  // An offer we were never told of, or one already let go, holds nothing we can read.
  Offer* named = unnamed_offer(session, id);
  if (named != nullptr) session->current = take_unnamed(session, named);
}

void primary_selection_changed(Session* session, std::uint32_t id) {
  // The primary selection is not the clipboard: its offer is let go at once.
  Offer* named = unnamed_offer(session, id);
  if (named == nullptr) return;
  Offer offer = take_unnamed(session, named);
  release(session, &offer);
}

// `arguments` has been decoded by this very event's signature, so the places read below are
// filled.
void apply_event(Session* session, std::uint32_t object, Interface interface, std::uint32_t opcode,
                 const Argument* arguments) {
  switch (interface) {
    case Interface::display:
      // Protocol errors are fatal in Wayland; the flag also stops the loop in take_messages.
      if (opcode == kDisplayError) session->failed = true;
      // Ids are never reused, so the one the compositor has forgotten only leaves our table;
      // the display itself is never deleted, so that its errors always count.
      if (opcode == kDisplayDeleteId && arguments[0].word != kDisplayId && arguments[0].word < kFirstServerId) {
        remove_object(session, arguments[0].word);
      }
      return;
    case Interface::registry:
      if (object != session->registry) return;
      if (opcode == kRegistryGlobal) global_added(session, arguments[0].word, arguments[1].bytes, arguments[2].word);
      if (opcode == kRegistryGlobalRemove) global_removed(session, arguments[0].word);
      return;
    case Interface::callback:
      // Its one event also ends it.
      if (object == session->callback) {
        session->callback_done = true;
        // Events are applied in the order sent, so this is the clipboard's offer at the moment the
        // compositor answered. If a new selection came before the answer, the id differs from the
        // held one, and the reader can tell that its offer was replaced.
        session->current_when_done = session->current.id;
      }
      remove_object(session, object);
      return;
    case Interface::device:
      if (object != session->device) return;
      if (opcode == kDeviceDataOffer) offer_made(session, arguments[0].word);
      if (opcode == kDeviceSelection) selection_changed(session, arguments[0].word);
      // The device is of no more use; hold_current refuses from now on.
      if (opcode == kDeviceFinished) session->finished = true;
      if (opcode == kDevicePrimarySelection) primary_selection_changed(session, arguments[0].word);
      return;
    case Interface::offer:
      // An offer has a single event and take_messages has refused higher opcodes, so the opcode
      // needs no check.
      type_offered(session, object, arguments[0].bytes);
      return;
    // Nothing is kept from a seat's events, yet they have been decoded, so a malformed one still
    // fails the session.
    case Interface::none:
    case Interface::seat:
    case Interface::manager:
      return;
  }
}

}  // namespace

// ---- Framing -----------------------------------------------------------------------------

Frame read_header(const unsigned char* bytes, std::size_t count, Header* header) {
  if (count < kHeaderBytes) return Frame::partial;
  // The second word holds the size in its upper half, header included, and the opcode in its
  // lower: 0x000C0001 is opcode 1 in 12 bytes.
  std::uint32_t sized = word_at(bytes + 4);
  header->object = word_at(bytes);
  header->opcode = sized & 0xFFFFu;
  header->size = sized >> 16;
  // Checked before the message is complete: a size below the header would never move the stream
  // on, and one above the limit would have the caller wait for bytes it does not accept.
  if (header->size < kHeaderBytes || header->size % kWordBytes != 0 || header->size > kMostMessageBytes) {
    return Frame::malformed;
  }
  return count < header->size ? Frame::partial : Frame::whole;
}

// Decodes one message body into `arguments`, which must have room for kMostArguments. Strings and
// arrays are views into `body` and last only as long as it does. `descriptors` is how many are
// still unused; the number taken is given back.
bool read_arguments(std::string_view signature, const unsigned char* body, std::size_t length, int descriptors,
                    Argument* arguments, int* count, int* descriptors_used) {
  *count = 0;
  *descriptors_used = 0;
  std::size_t at = 0;
  bool nullable = false;
  for (char type : signature) {
    if (type == '?') {
      nullable = true;
      continue;
    }
    if (*count == kMostArguments) return false;
    Argument& argument = arguments[(*count)++];
    argument = Argument{};
    if (type == 'h') {
      // A descriptor takes no bytes: it is the next of those that came with the stream.
      if (*descriptors_used == descriptors) return false;
      // The word is an index among the descriptors left for this message, not a descriptor number.
      argument.word = static_cast<std::uint32_t>((*descriptors_used)++);
      nullable = false;
      continue;
    }
    // `at` never passes `length`, so the subtraction cannot wrap.
    if (length - at < kWordBytes) return false;
    argument.word = word_at(body + at);
    at += kWordBytes;
    switch (type) {
      case 'i':
      case 'u':
      case 'f':
        break;
      case 'o':
        if (argument.word == 0 && !nullable) return false;
        argument.null = argument.word == 0;
        break;
      case 'n':
        // A new object needs an id, so 0 is refused even behind a `?`.
        if (argument.word == 0) return false;
        break;
      case 's':
      case 'a': {
        std::size_t size = argument.word;
        // A string's length counts its NUL, so even an empty string has length 1, and 0 can only
        // mean null.
        if (type == 's' && size == 0) {
          if (!nullable) return false;
          argument.null = true;
          break;
        }
        // The plain size is tested first, so that padded() is not given a length it would wrap on;
        // the second test makes sure the padding is there too.
        if (size > length - at || padded(size) > length - at) return false;
        const char* text = reinterpret_cast<const char*>(body + at);
        if (type == 's') {
          // One NUL, at the end the length gives.
          if (text[size - 1] != '\0' || std::memchr(text, '\0', size - 1) != nullptr) return false;
          --size;
        }
        argument.bytes = std::string_view(text, size);
        // `argument.word` still counts the NUL that `size` has lost. For "seat" it is 5, so 8
        // bytes are passed; `size`, now 4, would stop 4 bytes short.
        at += padded(argument.word);
        break;
      }
      default:
        return false;
    }
    nullable = false;
  }
  // Bytes left over mean that the body does not match the signature.
  return at == length;
}

void begin_message(Writer* writer, std::uint32_t object, std::uint32_t opcode) {
  writer->started = writer->length;
  put_word(writer, object);
  // Only the opcode for now; end_message adds the size, which is not known until the arguments are
  // in.
  put_word(writer, opcode);
}

void put_word(Writer* writer, std::uint32_t word) {
  // A failure sticks: later words are dropped, so a caller can write all its arguments and check
  // once, at end_message.
  if (writer->failed || writer->capacity - writer->length < kWordBytes) {
    writer->failed = true;
    return;
  }
  std::memcpy(writer->bytes + writer->length, &word, sizeof word);
  writer->length += kWordBytes;
}

void put_string(Writer* writer, std::string_view text) {
  std::size_t size = text.size() + 1;
  // Length word, text and padding are tested together, so a string is written whole or not at all.
  // The limit comes first to keep padded() from wrapping.
  if (size > kMostMessageBytes || writer->failed || writer->capacity - writer->length < kWordBytes + padded(size)) {
    writer->failed = true;
    return;
  }
  put_word(writer, static_cast<std::uint32_t>(size));
  unsigned char* at = writer->bytes + writer->length;
  std::memcpy(at, text.data(), text.size());
  // The zeros are the NUL and the padding in one: "seat" has size 5, padded to 8, and gets 4 of
  // them.
  std::memset(at + text.size(), 0, padded(size) - text.size());
  writer->length += padded(size);
}

bool end_message(Writer* writer) {
  std::size_t size = writer->length - writer->started;
  if (writer->failed || size > kMostMessageBytes) {
    writer->failed = true;
    // Takes the unfinished message back, so the writer ends where the message began.
    writer->length = writer->started;
    return false;
  }
  unsigned char* opcode_word = writer->bytes + writer->started + 4;
  // For get_registry, a header of 8 bytes and one word make 12, and opcode 1 becomes 0x000C0001.
  std::uint32_t sized = word_at(opcode_word) | static_cast<std::uint32_t>(size) << 16;
  std::memcpy(opcode_word, &sized, sizeof sized);
  return true;
}

// ---- The interfaces ----------------------------------------------------------------------

const InterfaceMessages& messages_of(Interface interface) {
  switch (interface) {
    case Interface::display: return kDisplay;
    case Interface::registry: return kRegistry;
    case Interface::callback: return kCallback;
    case Interface::seat: return kSeat;
    case Interface::manager: return kManager;
    case Interface::device: return kDevice;
    case Interface::offer: return kOffer;
    case Interface::none: break;
  }
  return kNone;
}

const char* interface_name(Interface interface, Family family) {
  // Only the data-control interfaces have a name of their own in this family; the core ones fall
  // through to the shared tables.
  if (family == Family::ext) {
    switch (interface) {
      case Interface::manager: return "ext_data_control_manager_v1";
      case Interface::device: return "ext_data_control_device_v1";
      case Interface::offer: return "ext_data_control_offer_v1";
      default: break;
    }
  }
  return messages_of(interface).name;
}

// ---- The session -------------------------------------------------------------------------

void start_session(Session* session) {
  // Made anew where it stands, every member from its initializer: the requests' buffer, which
  // has none, is not written over.
  session = new (session) Session;
  (void)add_object(session, kDisplayId, Interface::display);
}

bool request_registry(Session* session) {
  std::uint32_t id = new_object(session, Interface::registry);
  Writer writer = out_writer(session);
  begin_message(&writer, kDisplayId, kDisplayGetRegistry);
  put_word(&writer, id);
  // With id 0 the request is never finished, so the words written above stay outside `out_length`
  // and are not sent.
  if (id == 0 || !finish_request(session, &writer)) return fail(session);
  session->registry = id;
  return true;
}

bool request_sync(Session* session) {
  // A callback still waited on is forgotten: its late answer is skipped as an unknown object's.
  remove_object(session, session->callback);
  // Cleared before the new request, so that a true value speaks of this round trip and not of the
  // last.
  session->callback_done = false;
  std::uint32_t id = new_object(session, Interface::callback);
  Writer writer = out_writer(session);
  begin_message(&writer, kDisplayId, kDisplaySync);
  put_word(&writer, id);
  if (id == 0 || !finish_request(session, &writer)) return fail(session);
  session->callback = id;
  return true;
}

bool request_device(Session* session) {
  // These refusals leave the session usable; failures further down end it, since part of the
  // binding may already be in the buffer.
  if (!can_read_clipboard(*session) || session->registry == 0 || session->device != 0) return false;
  // ext is preferred wherever the compositor offers it, whichever was announced first.
  session->family = session->ext_global.name != 0 ? Family::ext : Family::wlr;
  const Global& manager = session->family == Family::ext ? session->ext_global : session->wlr_global;
  session->seat = bind_global(session, session->seat_global, Interface::seat, kSeat.name, kSeatVersion);
  if (session->seat == 0) return fail(session);
  session->manager = bind_global(session, manager, Interface::manager,
                                 interface_name(Interface::manager, session->family), kManagerVersion);
  // A manager that could not be bound gives device 0 as well, so one check covers both.
  std::uint32_t device = session->manager == 0 ? 0 : new_object(session, Interface::device);
  if (device == 0) return fail(session);
  Writer writer = out_writer(session);
  begin_message(&writer, session->manager, kManagerGetDataDevice);
  put_word(&writer, device);
  put_word(&writer, session->seat);
  if (!finish_request(session, &writer)) return false;
  // Set only once the request is in the buffer; apply_event takes device events for this id alone.
  session->device = device;
  return true;
}

bool request_receive(Session* session) {
  const char* type = best_text_type(session->held);
  // No type left, or an offer already destroyed, is refused without failing the session.
  if (type == nullptr || interface_of(*session, session->held.id) != Interface::offer) return false;
  Writer writer = out_writer(session);
  begin_message(&writer, session->held.id, kOfferReceive);
  // The caller has to pass the pipe's descriptor along with these bytes, as the message itself has
  // no place for it.
  put_string(&writer, type);
  return finish_request(session, &writer);
}

bool request_release(Session* session) {
  // The offers go before the device and the manager they came from. One that is still held is not
  // destroyed here; that is left to release_held.
  release_unnamed(session);
  release(session, &session->current);
  // The results may be ignored: a request that does not fit marks the session failed, and the
  // return value reports that. With both ids cleared below, a second call sends nothing.
  if (session->device != 0) (void)request_without_arguments(session, session->device, kDeviceDestroy);
  if (session->manager != 0) (void)request_without_arguments(session, session->manager, kManagerDestroy);
  // The seat of version 1 has no request that ends it; the compositor frees it with the rest.
  remove_object(session, session->device);
  remove_object(session, session->manager);
  session->device = 0;
  session->manager = 0;
  return !session->failed;
}

bool can_read_clipboard(const Session& session) {
  return !session.failed && session.seat_global.name != 0 &&
         (session.ext_global.name != 0 || session.wlr_global.name != 0);
}

const char* best_text_type(const Offer& offer) {
  // With no bit set, countr_zero would give the full width of the word and index past the table.
  if (offer.text_types == 0) return nullptr;
  // The lowest bit is the best rank: 0b0110 gives rank 1. Once the caller clears that bit, 0b0100
  // gives rank 2.
  return kTextTypes[std::countr_zero(offer.text_types)];
}

bool hold_current(Session* session) {
  if (session->failed || session->finished || session->current.text_types == 0) return false;
  // A copy: until the selection changes, `current` and `held` name the same object, which is why
  // both release paths compare ids.
  session->held = session->current;
  return true;
}

void release_held(Session* session) {
  std::uint32_t id = session->held.id;
  session->held = Offer{};
  if (id == 0) return;
  // The held offer may still be the clipboard's; its entry goes too, so that nothing later uses or
  // destroys the same id again.
  if (id == session->current.id) session->current = Offer{};
  Offer* unnamed = unnamed_offer(session, id);
  if (unnamed != nullptr) (void)take_unnamed(session, unnamed);
  // The object table decides whether a destroy is still due, so it is sent once at most.
  if (interface_of(*session, id) == Interface::offer) {
    (void)request_without_arguments(session, id, kOfferDestroy);
    remove_object(session, id);
  }
}

// Applies the whole messages in `bytes` and returns how many bytes it took. The caller keeps the
// rest and offers it again when more has arrived or `out` has been sent.
std::size_t take_messages(Session* session, const unsigned char* bytes, std::size_t count, int descriptors,
                          int* descriptors_used) {
  std::size_t taken = 0;
  *descriptors_used = 0;
  // Applying an event may itself write a destroy request, so reading pauses while `out` lacks room
  // for a full message, rather than failing the session.
  while (!session->failed && sizeof session->out - session->out_length >= kMostMessageBytes) {
    Header header;
    Frame frame = read_header(bytes + taken, count - taken, &header);
    if (frame == Frame::partial) break;
    if (frame == Frame::malformed) {
      session->failed = true;
      break;
    }
    Interface interface = interface_of(*session, header.object);
    const InterfaceMessages& messages = messages_of(interface);
    const unsigned char* body = bytes + taken + kHeaderBytes;
    // Counted before the message is looked at, so that a skipped one is passed over as well.
    taken += header.size;
    // An object we do not know, or have let go, and an event we do not know are skipped.
    if (header.opcode >= static_cast<std::uint32_t>(messages.event_count)) continue;
    Argument arguments[kMostArguments];
    int argument_count = 0;
    int used = 0;
    // Each message sees only the descriptors that earlier ones in this call have not used.
    if (!read_arguments(messages.events[header.opcode].signature, body, header.size - kHeaderBytes,
                        descriptors - *descriptors_used, arguments, &argument_count, &used)) {
      session->failed = true;
      break;
    }
    *descriptors_used += used;
    // The string arguments point into `bytes`. Nothing applied here keeps them, only numbers and
    // rank bits, so the caller may reuse its buffer afterwards.
    apply_event(session, header.object, interface, header.opcode, arguments);
  }
  return taken;
}

}  // namespace ferrit::wire
