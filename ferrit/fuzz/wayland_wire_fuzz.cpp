// Any bytes as what a compositor sends: the session reads them as the client does, a chunk at
// a time into a bounded buffer, and must never read past what arrived, keep more objects than
// its bound, queue a request it cannot frame, or hold an offer it does not know.
//
// Input: one byte of set-up (bit 0: the registry lists the standard manager, else the wlr one;
// bit 1: the device exists), one byte of chunk length (1 to 256, the reads' sizes), then the
// compositor's bytes. The set-up's objects are the registry 2, and with the device the seat 3,
// the manager 4, the device 5 and a callback 6.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "ferrit/linux/wayland/wayland_wire.h"

namespace {

using namespace ferrit::wire;

[[noreturn]] void fail() { __builtin_trap(); }

constexpr std::size_t kBufferBytes = 16384;

void put_global(unsigned char* bytes, std::size_t* length, std::uint32_t name, std::string_view interface) {
  Writer writer{bytes, 512, *length};
  begin_message(&writer, 2, kRegistryGlobal);
  put_word(&writer, name);
  put_string(&writer, interface);
  put_word(&writer, 1);
  if (!end_message(&writer)) fail();
  *length = writer.length;
}

Interface interface_at(const Session& session, std::uint32_t id) {
  for (const Object& object : session.objects) {
    if (object.id == id && id != 0) return object.interface;
  }
  return Interface::none;
}

// Every request queued is a whole message of a known object, and they fill the queue exactly.
void check_queue(const Session& session) {
  if (session.out_length > sizeof session.out) fail();
  std::size_t at = 0;
  while (at < session.out_length) {
    Header header;
    if (read_header(session.out + at, session.out_length - at, &header) != Frame::whole) fail();
    at += header.size;
  }
  if (at != session.out_length) fail();
}

// Each offer kept is a live offer object with only text ranks set, the unnamed ones no more
// than their bound, distinct and none of them the clipboard's.
void check_offer(const Session& session, const Offer& offer) {
  if (offer.id != 0 && (offer.id < kFirstServerId || interface_at(session, offer.id) != Interface::offer)) fail();
  if (offer.text_types >> kTextTypeCount != 0) fail();
}

void check_offers(const Session& session) {
  check_offer(session, session.current);
  if (session.unnamed_count < 0 || session.unnamed_count > kMostUnnamedOffers) fail();
  for (int index = 0; index < session.unnamed_count; ++index) {
    const Offer& unnamed = session.unnamed[index];
    if (unnamed.id == 0 || unnamed.id == session.current.id) fail();
    check_offer(session, unnamed);
    for (int other = 0; other < index; ++other) {
      if (session.unnamed[other].id == unnamed.id) fail();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool standard = (data[0] & 1) != 0;
  const bool with_device = (data[0] & 2) != 0;
  const std::size_t chunk = static_cast<std::size_t>(data[1]) + 1;
  data += 2;
  size -= 2;

  static Session session;
  start_session(&session);
  if (!request_registry(&session)) fail();
  unsigned char globals[512];
  std::size_t globals_length = 0;
  put_global(globals, &globals_length, 1, "wl_seat");
  put_global(globals, &globals_length, 2, standard ? "ext_data_control_manager_v1" : "zwlr_data_control_manager_v1");
  int used = 0;
  if (take_messages(&session, globals, globals_length, 0, &used) != globals_length || !can_read_clipboard(session)) {
    fail();
  }
  if (with_device && (!request_device(&session) || session.device != 5 || !request_sync(&session))) fail();
  session.out_length = 0;

  // The client's receive buffer: chunks land after what is left, whole messages are taken.
  static unsigned char buffer[kBufferBytes];
  std::size_t held = 0;
  std::size_t at = 0;
  while (!session.failed) {
    std::size_t room = kBufferBytes - held;
    std::size_t piece = std::min({chunk, room, size - at});
    if (piece == 0 && at == size) break;
    std::memcpy(buffer + held, data + at, piece);
    held += piece;
    at += piece;
    // Taken from a copy of exactly what arrived, so that the sanitizer sees any read past it.
    std::unique_ptr<unsigned char[]> arrived(new unsigned char[held == 0 ? 1 : held]);
    std::memcpy(arrived.get(), buffer, held);
    std::size_t taken = take_messages(&session, arrived.get(), held, 0, &used);
    if (taken > held || used != 0) fail();
    check_queue(session);
    check_offers(session);
    std::memmove(buffer, buffer + taken, held - taken);
    held -= taken;
    // What is left is less than one message, unless the queue of requests is full.
    Header header;
    Frame left = read_header(buffer, held, &header);
    if (!session.failed && left == Frame::malformed) fail();
    if (!session.failed && left == Frame::whole && sizeof session.out - session.out_length >= kMostMessageBytes) fail();
    session.out_length = 0;  // sent
    if (piece == 0 && taken == 0) break;
  }
  if (hold_current(&session)) {
    if (best_text_type(session.held) == nullptr || !request_receive(&session)) fail();
    release_held(&session);
  }
  (void)request_release(&session);
  check_queue(session);
  return 0;
}
