// Clipboard owners that misbehave on purpose, and waits on the clipboard's ownership, for
// ferrit's end-to-end tests.
//   clipboard_owner wait-owner | wait-none   wait until the CLIPBOARD selection has an owner, or none
//   clipboard_owner wait-change              print "ready" once it knows the owner there is, then
//                                            wait until another client than the window manager
//                                            (which may keep a text of an owner that has gone)
//                                            takes the selection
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
// Owners of odd habits, each serving its text in one way only (TEXT: the argument's bytes):
//   clipboard_owner typed TYPE TEXT          list UTF8_STRING, answer it with TEXT labelled TYPE, in format 8
//   clipboard_owner string TEXT              list STRING only, answer it with TEXT as STRING
//   clipboard_owner compound TEXT            list TEXT only, answer it with TEXT as COMPOUND_TEXT
//   clipboard_owner no-targets TEXT          refuse TARGETS, answer UTF8_STRING with TEXT
//   clipboard_owner targets-by-incr TEXT     send the TARGETS list by INCR, answer UTF8_STRING with TEXT
//   clipboard_owner names-type TEXT          list UTF8_STRING and STRING, answer a UTF8_STRING request
//                                            with TEXT as STRING, the notification naming STRING
//   clipboard_owner wrong-utf8 TEXT          list UTF8_STRING and STRING, answer UTF8_STRING with
//                                            atoms (ATOM, format 32), STRING with TEXT
//   clipboard_owner formatted FORMAT TEXT    list UTF8_STRING and STRING, answer UTF8_STRING with other
//                                            bytes labelled UTF8_STRING in FORMAT (16 or 32), STRING
//                                            with TEXT
//   clipboard_owner empty-utf8 TEXT          list UTF8_STRING and STRING, answer UTF8_STRING with an
//                                            empty UTF8_STRING, STRING with TEXT
//   clipboard_owner ignores-utf8 TEXT        list STRING only, never answer UTF8_STRING, answer STRING
//                                            with TEXT
//   clipboard_owner incr-latin1 BYTES        list STRING only, send BYTES bytes of 0xE9 by INCR in
//                                            small chunks
//   clipboard_owner incr-then-hand-over BYTES  as incr, then, as the transfer ends (before its empty
//                                            chunk), give the clipboard to a window of its own that
//                                            never answers
//   clipboard_owner big BYTES                list UTF8_STRING, answer it with BYTES bytes of the pattern
//                                            'a' to 'z' in one property
//   clipboard_owner big-incr BYTES           as incr, but every other chunk a few MiB, which the reader
//                                            reads in several pieces, and the others small
//   clipboard_owner rewrites BYTES           list UTF8_STRING, answer it with BYTES bytes of 'a' in one
//                                            property, then write it again and again, with BYTES of 'b'
//                                            and of 'a' in turn, until the reader has read it to its end
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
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
// How long wait-change gives a program that is starting to take the clipboard.
constexpr auto kChangeLimit = std::chrono::seconds(60);
// Bytes per INCR chunk these owners send.
constexpr std::size_t kChunkBytes = 1 << 20;
// The incr owner's chunks: small, so that a transfer takes many of them.
constexpr std::size_t kSmallChunkBytes = 64 << 10;
// The big-incr owner's chunks: two of the pieces a reader takes a property in, as the chunks of
// some toolkits are larger than a piece too, each followed by a chunk small enough to come at
// once.
constexpr std::size_t kBigChunkBytes = 2 << 20;
constexpr std::size_t kTinyChunkBytes = 1 << 10;
// The slow owner's chunks, and how long it takes over each: a little less than the 3 seconds
// a reader waits for one. A reader with shorter bounds is given a shorter pause.
constexpr std::size_t kSlowChunkBytes = 1 << 10;
constexpr auto kSlowChunkPause = std::chrono::milliseconds(2500);
// Events of no interest the noisy owner sends the reader before each answer, half of them
// real property changes on the reader's window, half client messages.
constexpr int kNoiseEvents = 1000;
// The rewriting owner writes its answer again this often, this many times at most.
constexpr auto kRewritePause = std::chrono::milliseconds(1);
constexpr int kMostRewrites = 300;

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

// The window that the window manager names on the root window as its own, or none.
xcb_window_t window_manager_window(xcb_connection_t* connection) {
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  xcb_atom_t check = intern(connection, "_NET_SUPPORTING_WM_CHECK");
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
  xcb_window_t window = XCB_NONE;
  if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) == 4) {
    std::memcpy(&window, xcb_get_property_value(reply), sizeof window);
  }
  std::free(reply);
  return window;
}

// Says on standard output that it knows the owner there is now, then waits for another that
// is not the window manager's: the windows of one client share the bits above the server's
// resource mask.
int wait_for_change(xcb_connection_t* connection, xcb_atom_t clipboard) {
  xcb_window_t before = owner_of(connection, clipboard);
  std::uint32_t client_bits = ~xcb_get_setup(connection)->resource_id_mask;
  xcb_window_t manager = window_manager_window(connection);
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  auto deadline = std::chrono::steady_clock::now() + kChangeLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    xcb_window_t owner = owner_of(connection, clipboard);
    bool managers = manager != XCB_NONE && (owner & client_bits) == (manager & client_bits);
    if (owner != XCB_NONE && owner != before && !managers) return 0;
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

// ---- Owners of odd habits ----------------------------------------------------------------

struct OddOwner {
  xcb_connection_t* connection = nullptr;
  std::string_view mode;
  std::string text;
  xcb_atom_t targets = XCB_NONE, utf8 = XCB_NONE, text_target = XCB_NONE, compound = XCB_NONE, incr = XCB_NONE;
  xcb_atom_t labelled = XCB_NONE;  // the type the typed owner writes
  std::uint8_t answer_format = 8;  // the format the formatted owner writes UTF8_STRING in
  // An INCR transfer under way: to whom, in which property, of what, and how far.
  xcb_window_t requestor = XCB_NONE;
  xcb_atom_t property = XCB_NONE;
  xcb_atom_t type = XCB_NONE;
  std::uint8_t format = 8;
  std::vector<unsigned char> bytes;
  std::size_t sent = 0;
  std::size_t chunk_bytes = kSmallChunkBytes;
  bool alternating = false;  // every other chunk is tiny
  int chunks_sent = 0;
  // Events that came while the owner watched a reader, such as the next reader's request, in
  // order: they are served before any later one.
  std::vector<xcb_generic_event_t*> held;
};

void put(const OddOwner& owner, const xcb_selection_request_event_t* request, xcb_atom_t type, std::uint8_t format,
         const void* data, std::size_t length) {
  xcb_change_property(owner.connection, XCB_PROP_MODE_REPLACE, request->requestor, request->property, type, format,
                      static_cast<std::uint32_t>(length / (format / 8)), data);
}

void notify_as(xcb_connection_t* connection, const xcb_selection_request_event_t* request, xcb_atom_t target,
               xcb_atom_t property) {
  xcb_selection_request_event_t renamed = *request;
  renamed.target = target;
  notify(connection, &renamed, property);
}

// Starts an INCR transfer of `bytes` to the request's requestor.
void begin_incr(OddOwner* owner, const xcb_selection_request_event_t* request, xcb_atom_t type, std::uint8_t format,
                std::vector<unsigned char> bytes) {
  const std::uint32_t events[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_change_window_attributes(owner->connection, request->requestor, XCB_CW_EVENT_MASK, events);
  std::uint32_t announced = static_cast<std::uint32_t>(bytes.size());
  put(*owner, request, owner->incr, 32, &announced, sizeof announced);
  owner->requestor = request->requestor;
  owner->property = request->property;
  owner->type = type;
  owner->format = format;
  owner->bytes = std::move(bytes);
  owner->sent = 0;
  owner->chunks_sent = 0;
  notify(owner->connection, request, request->property);
}

// The next chunk of the INCR transfer under way, the last one empty; true once that is sent.
bool continue_incr(OddOwner* owner) {
  std::size_t chunk = owner->alternating && owner->chunks_sent++ % 2 == 1 ? kTinyChunkBytes : owner->chunk_bytes;
  std::size_t length = std::min(chunk, owner->bytes.size() - owner->sent);
  xcb_change_property(owner->connection, XCB_PROP_MODE_REPLACE, owner->requestor, owner->property, owner->type,
                      owner->format, static_cast<std::uint32_t>(length / (owner->format / 8)),
                      owner->bytes.data() + owner->sent);
  owner->sent += length;
  xcb_flush(owner->connection);
  return length == 0;
}

// True once the reader has deleted the answer's property by reading it to its end, or its window
// has gone: the next reader's window may have the same id. Other events are held for later.
bool answer_read(OddOwner* owner, const xcb_selection_request_event_t* request) {
  bool read = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(owner->connection)) {
    std::uint8_t type = event->response_type & 0x7F;
    auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
    auto* destroyed = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
    if (type == 0 || (type == XCB_DESTROY_NOTIFY && destroyed->window == request->requestor) ||
        (type == XCB_PROPERTY_NOTIFY && change->window == request->requestor && change->atom == request->property &&
         change->state == XCB_PROPERTY_DELETE)) {
      read = true;
      std::free(event);
    } else if (type == XCB_SELECTION_REQUEST) {
      owner->held.push_back(event);
    } else {
      std::free(event);
    }
  }
  return read || xcb_connection_has_error(owner->connection) != 0;
}

// Answers with the text, then writes the answer's property again and again while the reader reads
// it, its text of 'b' and of 'a' in turn, each as long as the first.
void rewrite_answer(OddOwner* owner, const xcb_selection_request_event_t* request) {
  // Watched from before the answer, so that the end of the reader is seen whenever it comes.
  const std::uint32_t events[] = {XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_change_window_attributes(owner->connection, request->requestor, XCB_CW_EVENT_MASK, events);
  put(*owner, request, owner->utf8, 8, owner->text.data(), owner->text.size());
  notify(owner->connection, request, request->property);
  const std::string texts[] = {std::string(owner->text.size(), 'b'), owner->text};
  for (int rewrite = 0; rewrite < kMostRewrites && !answer_read(owner, request); ++rewrite) {
    std::this_thread::sleep_for(kRewritePause);
    const std::string& text = texts[rewrite % 2];
    put(*owner, request, owner->utf8, 8, text.data(), text.size());
    xcb_flush(owner->connection);
  }
}

void answer_odd(OddOwner* owner, const xcb_selection_request_event_t* request) {
  xcb_connection_t* connection = owner->connection;
  std::string_view mode = owner->mode;
  const std::string& text = owner->text;
  xcb_atom_t asked = request->target;
  if (asked == owner->targets) {
    std::vector<xcb_atom_t> listed = {owner->targets};
    if (mode == "string" || mode == "incr-latin1" || mode == "ignores-utf8") {
      listed.push_back(XCB_ATOM_STRING);
    } else if (mode == "compound") {
      listed.push_back(owner->text_target);
    } else {
      listed.push_back(owner->utf8);
      if (mode == "names-type" || mode == "wrong-utf8" || mode == "formatted" || mode == "empty-utf8") {
        listed.push_back(XCB_ATOM_STRING);
      }
    }
    if (mode == "no-targets") {
      notify(connection, request, XCB_NONE);
    } else if (mode == "targets-by-incr") {
      std::vector<unsigned char> list(listed.size() * sizeof(xcb_atom_t));
      std::memcpy(list.data(), listed.data(), list.size());
      begin_incr(owner, request, XCB_ATOM_ATOM, 32, std::move(list));
    } else {
      put(*owner, request, XCB_ATOM_ATOM, 32, listed.data(), listed.size() * sizeof(xcb_atom_t));
      notify(connection, request, request->property);
    }
    return;
  }
  bool served = true;
  if (mode == "typed" && asked == owner->utf8) {
    put(*owner, request, owner->labelled, 8, text.data(), text.size());
  } else if (mode == "string" && asked == XCB_ATOM_STRING) {
    put(*owner, request, XCB_ATOM_STRING, 8, text.data(), text.size());
  } else if (mode == "compound" && asked == owner->text_target) {
    put(*owner, request, owner->compound, 8, text.data(), text.size());
  } else if ((mode == "no-targets" || mode == "targets-by-incr") && asked == owner->utf8) {
    put(*owner, request, owner->utf8, 8, text.data(), text.size());
  } else if (mode == "names-type" && asked == owner->utf8) {
    put(*owner, request, XCB_ATOM_STRING, 8, text.data(), text.size());
    notify_as(connection, request, XCB_ATOM_STRING, request->property);
    return;
  } else if (mode == "wrong-utf8" && asked == owner->utf8) {
    const xcb_atom_t atoms[] = {owner->utf8, XCB_ATOM_STRING};
    put(*owner, request, XCB_ATOM_ATOM, 32, atoms, sizeof atoms);
  } else if (mode == "formatted" && asked == owner->utf8) {
    static const char kOtherBytes[] = "not this";
    put(*owner, request, owner->utf8, owner->answer_format, kOtherBytes, sizeof kOtherBytes - 1);
  } else if (mode == "empty-utf8" && asked == owner->utf8) {
    put(*owner, request, owner->utf8, 8, "", 0);
  } else if (mode == "ignores-utf8" && asked == owner->utf8) {
    return;
  } else if ((mode == "wrong-utf8" || mode == "formatted" || mode == "empty-utf8" || mode == "ignores-utf8") &&
             asked == XCB_ATOM_STRING) {
    put(*owner, request, XCB_ATOM_STRING, 8, text.data(), text.size());
  } else if (mode == "incr-latin1" && asked == XCB_ATOM_STRING) {
    begin_incr(owner, request, XCB_ATOM_STRING, 8, std::vector<unsigned char>(text.begin(), text.end()));
    return;
  } else if (mode == "rewrites" && asked == owner->utf8) {
    rewrite_answer(owner, request);
    return;
  } else if ((mode == "incr-then-hand-over" || mode == "big" || mode == "big-incr") && asked == owner->utf8) {
    if (mode == "big") {
      put(*owner, request, owner->utf8, 8, text.data(), text.size());
    } else {
      begin_incr(owner, request, owner->utf8, 8, std::vector<unsigned char>(text.begin(), text.end()));
      return;
    }
  } else {
    served = false;
  }
  notify(connection, request, served ? request->property : XCB_NONE);
}

int serve_odd(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t clipboard, std::string_view mode,
              const char* argument, const char* label) {
  OddOwner owner;
  owner.connection = connection;
  owner.mode = mode;
  owner.text = argument;
  owner.targets = intern(connection, "TARGETS");
  owner.utf8 = intern(connection, "UTF8_STRING");
  owner.text_target = intern(connection, "TEXT");
  owner.compound = intern(connection, "COMPOUND_TEXT");
  owner.incr = intern(connection, "INCR");
  owner.labelled = label != nullptr ? intern(connection, label) : xcb_atom_t{XCB_NONE};
  if (mode == "formatted") owner.answer_format = static_cast<std::uint8_t>(label != nullptr ? std::atoi(label) : 8);
  if (mode == "incr-latin1") owner.text.assign(std::strtoull(argument, nullptr, 10), '\xE9');
  if (mode == "rewrites") owner.text.assign(std::strtoull(argument, nullptr, 10), 'a');
  if (mode == "big-incr") {
    owner.chunk_bytes = kBigChunkBytes;
    owner.alternating = true;
  }
  if (mode == "incr-then-hand-over" || mode == "big" || mode == "big-incr") {
    std::vector<unsigned char> text = pattern(std::strtoull(argument, nullptr, 10));
    owner.text.assign(text.begin(), text.end());
  }
  for (;;) {
    xcb_generic_event_t* event = nullptr;
    if (!owner.held.empty()) {
      event = owner.held.front();
      owner.held.erase(owner.held.begin());
    } else {
      event = xcb_wait_for_event(connection);
    }
    if (event == nullptr) break;
    std::uint8_t type = event->response_type & 0x7F;
    if (type == XCB_SELECTION_REQUEST && owner.mode != "silent") {
      answer_odd(&owner, reinterpret_cast<xcb_selection_request_event_t*>(event));
    } else if (type == XCB_PROPERTY_NOTIFY) {
      auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
      if (owner.requestor != XCB_NONE && change->window == owner.requestor && change->atom == owner.property &&
          change->state == XCB_PROPERTY_DELETE) {
        if (owner.mode == "incr-then-hand-over" && owner.sent == owner.bytes.size()) {
          // Handed over before the empty chunk goes out, so that the reader sees the new owner
          // as soon as the transfer has ended: a window that nobody answers for.
          xcb_window_t silent = xcb_generate_id(connection);
          xcb_create_window(connection, 0, silent, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                            XCB_COPY_FROM_PARENT, 0, nullptr);
          xcb_set_selection_owner(connection, silent, clipboard, XCB_CURRENT_TIME);
          owner.mode = "silent";
        }
        if (continue_incr(&owner)) owner.requestor = XCB_NONE;
      }
    }
    std::free(event);
  }
  return 0;
}

bool is_odd_mode(std::string_view mode) {
  for (std::string_view odd : {"typed", "string", "compound", "no-targets", "targets-by-incr", "names-type",
                               "wrong-utf8", "formatted", "empty-utf8", "ignores-utf8", "incr-latin1",
                               "incr-then-hand-over", "big", "big-incr", "rewrites"}) {
    if (mode == odd) return true;
  }
  return false;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) return 2;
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
  if (mode == "wait-change") {
    int status = wait_for_change(connection, clipboard);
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

  if (is_odd_mode(mode)) {
    if (argc < 3) return 2;
    int status = serve_odd(connection, screen->root, clipboard, mode, argv[argc - 1], argc == 4 ? argv[2] : nullptr);
    xcb_disconnect(connection);
    return status;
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
