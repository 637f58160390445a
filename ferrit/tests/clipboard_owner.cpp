// Clipboard owners that misbehave on purpose, and waits on the clipboard's ownership, for
// ferrit's end-to-end tests.
//   clipboard_owner wait-owner | wait-none   wait until the CLIPBOARD selection has an owner, or none
//   clipboard_owner silent                   own it and never answer
//   clipboard_owner targets-only             list UTF8_STRING, then never send it
//   clipboard_owner png                      offer only image/png
//   clipboard_owner refuses-utf8             list UTF8_STRING and STRING, refuse the first, send "latin" as STRING
//   clipboard_owner die-mid-incr             start an INCR transfer, send one chunk, then die
//   clipboard_owner flood                    send an INCR transfer that never ends and holds no NUL
//   clipboard_owner slow-incr [MILLISECONDS] send an endless INCR transfer, each chunk a little before
//                                            the reader's wait for it would end (2500 ms unless given)
//   clipboard_owner incr BYTES               send BYTES bytes of the pattern 'a' to 'z' through INCR in
//                                            small chunks, each as soon as the reader asks for it
//   clipboard_owner noisy                    send the reader 1000 events of no interest before each
//                                            answer, then "noisy text" as UTF8_STRING
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// How long the waits give the server to show a change of owner.
constexpr auto kWaitLimit = std::chrono::seconds(10);
// Bytes per INCR chunk these owners send.
constexpr std::size_t kChunkBytes = 1 << 20;
// The incr owner's chunks: small, so that a transfer takes many of them.
constexpr std::size_t kSmallChunkBytes = 64 << 10;
// The slow owner's chunks, and how long it takes over each: a little less than the 3 seconds
// a reader waits for one. A reader with shorter bounds is given a shorter pause.
constexpr std::size_t kSlowChunkBytes = 1 << 10;
constexpr auto kSlowChunkPause = std::chrono::milliseconds(2500);
// Events of no interest the noisy owner sends the reader before each answer, half of them
// real property changes on the reader's window, half client messages.
constexpr int kNoiseEvents = 1000;

xcb_atom_t intern(xcb_connection_t* connection, std::string_view name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  xcb_atom_t atom = reply == nullptr ? XCB_NONE : reply->atom;
  std::free(reply);
  return atom;
}

xcb_window_t owner_of(xcb_connection_t* connection, xcb_atom_t selection) {
  xcb_get_selection_owner_reply_t* reply =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
  xcb_window_t owner = reply == nullptr ? XCB_NONE : reply->owner;
  std::free(reply);
  return owner;
}

int wait_for(xcb_connection_t* connection, xcb_atom_t clipboard, bool want_owner) {
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if ((owner_of(connection, clipboard) != XCB_NONE) == want_owner) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 1;
}

void notify(xcb_connection_t* connection, const xcb_selection_request_event_t* request, xcb_atom_t property) {
  xcb_selection_notify_event_t event{};
  event.response_type = XCB_SELECTION_NOTIFY;
  event.time = request->time;
  event.requestor = request->requestor;
  event.selection = request->selection;
  event.target = request->target;
  event.property = property;
  xcb_send_event(connection, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(connection);
}

}  // namespace

// Sends the reader `kNoiseEvents` events it never asked about.
void make_noise(xcb_connection_t* connection, xcb_window_t reader, xcb_atom_t scratch) {
  for (int index = 0; index < kNoiseEvents / 2; ++index) {
    std::uint32_t value = static_cast<std::uint32_t>(index);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, reader, scratch, XCB_ATOM_CARDINAL, 32, 1, &value);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = reader;
    message.type = scratch;
    xcb_send_event(connection, 0, reader, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  }
  xcb_flush(connection);
}

// The incr owner's text: 'a' to 'z' over and over.
std::vector<unsigned char> pattern(std::size_t length) {
  std::vector<unsigned char> text(length);
  for (std::size_t at = 0; at < length; ++at) text[at] = static_cast<unsigned char>('a' + at % 26);
  return text;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  std::string_view mode = argv[1];
  auto slow_pause = mode == "slow-incr" && argc == 3 ? std::chrono::milliseconds(std::atol(argv[2])) : kSlowChunkPause;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection) != 0) return 3;
  xcb_atom_t clipboard = intern(connection, "CLIPBOARD");
  if (mode == "wait-owner" || mode == "wait-none") {
    int status = wait_for(connection, clipboard, mode == "wait-owner");
    xcb_disconnect(connection);
    return status;
  }

  xcb_atom_t targets = intern(connection, "TARGETS");
  xcb_atom_t utf8 = intern(connection, "UTF8_STRING");
  xcb_atom_t incr = intern(connection, "INCR");
  xcb_atom_t png = intern(connection, "image/png");
  xcb_atom_t scratch = intern(connection, "CLIPBOARD_OWNER_NOISE");
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, 0, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(connection, window, clipboard, XCB_CURRENT_TIME);
  if (owner_of(connection, clipboard) != window) {
    xcb_disconnect(connection);
    return 4;
  }

  bool incremental = mode == "die-mid-incr" || mode == "flood" || mode == "slow-incr" || mode == "incr";
  std::vector<unsigned char> chunk(mode == "slow-incr" ? kSlowChunkBytes : kChunkBytes, 'x');
  std::vector<unsigned char> text = pattern(mode == "incr" && argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 0);
  std::size_t text_sent = 0;
  xcb_window_t incr_requestor = XCB_NONE;
  xcb_atom_t incr_property = XCB_NONE;
  int chunks_sent = 0;
  while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
    std::uint8_t type = event->response_type & 0x7F;
    if (type == XCB_SELECTION_REQUEST && mode != "silent") {
      auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
      if (mode == "noisy") make_noise(connection, request->requestor, scratch);
      if (request->target == targets) {
        xcb_atom_t offered[] = {targets, mode == "png" ? png : utf8, XCB_ATOM_STRING};
        std::uint32_t listed = mode == "refuses-utf8" ? 3 : 2;
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, request->property, XCB_ATOM_ATOM,
                            32, listed, offered);
        notify(connection, request, request->property);
      } else if (mode == "refuses-utf8") {
        static const char kLatin[] = "latin";
        bool as_string = request->target == XCB_ATOM_STRING;
        if (as_string) {
          xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, request->property,
                              XCB_ATOM_STRING, 8, sizeof kLatin - 1, kLatin);
        }
        notify(connection, request, as_string ? request->property : XCB_NONE);
      } else if (mode == "png" && request->target == png) {
        static const unsigned char kImage[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, request->property, png, 8,
                            sizeof kImage, kImage);
        notify(connection, request, request->property);
      } else if (mode == "noisy" && request->target == utf8) {
        static const char kNoisy[] = "noisy text";
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, request->property, utf8, 8,
                            sizeof kNoisy - 1, kNoisy);
        notify(connection, request, request->property);
      } else if (incremental && request->target == utf8) {
        const std::uint32_t events[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_change_window_attributes(connection, request->requestor, XCB_CW_EVENT_MASK, events);
        std::uint32_t announced = mode == "incr" ? static_cast<std::uint32_t>(text.size()) : 1u << 30;
        text_sent = 0;
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, request->property, incr, 32, 1,
                            &announced);
        incr_requestor = request->requestor;
        incr_property = request->property;
        notify(connection, request, request->property);
      }
    } else if (type == XCB_PROPERTY_NOTIFY) {
      auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
      if (change->window == incr_requestor && change->atom == incr_property &&
          change->state == XCB_PROPERTY_DELETE) {
        // Dying here leaves the reader waiting for a chunk that never comes.
        if (mode == "die-mid-incr" && chunks_sent == 1) _exit(0);
        if (mode == "slow-incr") std::this_thread::sleep_for(slow_pause);
        if (mode == "incr") {
          // The last chunk is empty, and ends the transfer.
          std::size_t length = std::min(kSmallChunkBytes, text.size() - text_sent);
          xcb_change_property(connection, XCB_PROP_MODE_REPLACE, incr_requestor, incr_property, utf8, 8,
                              static_cast<std::uint32_t>(length), text.data() + text_sent);
          text_sent += length;
          if (length == 0) incr_requestor = XCB_NONE;
        } else {
          xcb_change_property(connection, XCB_PROP_MODE_REPLACE, incr_requestor, incr_property, utf8, 8,
                              static_cast<std::uint32_t>(chunk.size()), chunk.data());
        }
        xcb_flush(connection);
        ++chunks_sent;
      }
    }
    std::free(event);
  }
  xcb_disconnect(connection);
  return 0;
}
