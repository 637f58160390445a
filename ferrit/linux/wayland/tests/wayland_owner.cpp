// Wayland clipboard owners, well and badly behaved, and waits on the clipboard's state, for
// ferrit's end-to-end tests; written against the same data-control protocol as ferrit.
//   wayland_owner wait-owner | wait-none   wait until the clipboard holds an offer, or none
//   wayland_owner wait-change              print "ready" once it knows the clipboard's offer, then
//                                          wait until a new one is made the clipboard's
//   wayland_owner text FILE                own it with FILE's bytes as text, serving every reader
//   wayland_owner png                      offer only image/png
//   wayland_owner silent                   offer text, take each request's pipe and never write
//   wayland_owner die-mid-transfer         offer text, write part of it, then die
//   wayland_owner flood                    offer text and write without end, with no NUL
//   wayland_owner trickle [MILLISECONDS]   offer text and write one byte, then another after each
//                                          pause (1000 ms unless given), until the reader goes
//   wayland_owner slow FILE                write FILE's bytes in small pieces with pauses
//   wayland_owner many-types FILE          list thousands of other types before the text ones
//   wayland_owner typed TYPE FILE          offer only TYPE, with FILE's bytes
//   wayland_owner typed-open TYPE FILE     the same, but keep each pipe open after writing
//   wayland_owner empty-types COUNT FILE   offer three text types, close the pipes of the first
//                                          COUNT empty and serve FILE's bytes for the others
// Owners run until they are killed or lose the clipboard.
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace {

// How long the waits give the compositor to show a change of owner.
constexpr auto kWaitLimit = std::chrono::seconds(10);
// How long wait-change gives a program that is starting to take the clipboard.
constexpr auto kChangeLimit = std::chrono::seconds(60);
// What die-mid-transfer writes before it dies.
constexpr std::size_t kPartBytes = 64 << 10;
// Bytes per write of flood.
constexpr std::size_t kFloodBytes = 1 << 16;
// slow's pieces and its pause between them: well under ferrit's wait for progress each, far
// over it in all.
constexpr std::size_t kSlowPieces = 8;
constexpr auto kSlowPause = std::chrono::milliseconds(600);
// trickle's pause between single bytes, which it sends until the reader goes: each within
// ferrit's wait for progress, so that only the run's own bound ends the read. A ferrit with
// shorter bounds is given a shorter pause.
constexpr auto kTricklePause = std::chrono::milliseconds(1000);
// How many other types many-types lists, and how long each name is: about as much as sway
// sends a reader in one go without dropping it.
constexpr int kManyTypes = 400;
constexpr std::size_t kManyTypeLength = 200;

const char* const kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};
// What empty-types offers, in the order a reader ranks them.
const char* const kThreeTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "STRING"};

struct State {
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  zwlr_data_control_device_v1* device = nullptr;
  bool has_offer = false;  // the clipboard holds something
  int offers_named = 0;    // how many times an offer was made the clipboard's
  bool cancelled = false;  // our source lost the clipboard
  std::string mode;
  std::string text;
  std::vector<int> held;  // pipes silent and typed-open keep open
  std::chrono::milliseconds trickle_pause = kTricklePause;
  std::string type;     // the one type typed offers
  int empty_types = 0;  // how many of its types empty-types answers empty
};

// Whether empty-types closes the pipe of `type` empty.
bool answers_empty(const State& state, const char* type) {
  int count = std::min(state.empty_types, static_cast<int>(std::size(kThreeTextTypes)));
  for (int index = 0; index < count; ++index) {
    if (std::strcmp(type, kThreeTextTypes[index]) == 0) return true;
  }
  return false;
}

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* state = static_cast<State*>(data);
  if (state->seat == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
    state->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (state->manager == nullptr && std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
    state->manager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};

void on_offer_type(void*, zwlr_data_control_offer_v1*, const char*) {}
constexpr zwlr_data_control_offer_v1_listener kOfferListener = {on_offer_type};

zwlr_data_control_offer_v1* g_last_offer = nullptr;

void on_data_offer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, nullptr);
}
void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* state = static_cast<State*>(data);
  if (g_last_offer != nullptr && g_last_offer != offer) zwlr_data_control_offer_v1_destroy(g_last_offer);
  g_last_offer = offer;
  state->has_offer = offer != nullptr;
  if (offer != nullptr) ++state->offers_named;
}
void on_finished(void*, zwlr_data_control_device_v1*) {}
void on_primary_selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  if (offer != nullptr) zwlr_data_control_offer_v1_destroy(offer);
}
constexpr zwlr_data_control_device_v1_listener kDeviceListener = {on_data_offer, on_selection, on_finished,
                                                                   on_primary_selection};

bool write_all(int descriptor, const char* bytes, std::size_t length) {
  while (length > 0) {
    ssize_t written = ::write(descriptor, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

void on_send(void* data, zwlr_data_control_source_v1*, const char* type, std::int32_t descriptor) {
  auto* state = static_cast<State*>(data);
  const std::string& mode = state->mode;
  if (mode == "empty-types" && answers_empty(*state, type)) {
    ::close(descriptor);
    return;
  }
  if (mode == "silent") {
    state->held.push_back(descriptor);
    return;
  }
  if (mode == "die-mid-transfer") {
    std::string part(kPartBytes, 'x');
    write_all(descriptor, part.data(), part.size());
    ::_exit(9);
  }
  if (mode == "flood") {
    std::string piece(kFloodBytes, 'f');
    while (write_all(descriptor, piece.data(), piece.size())) {
    }
  } else if (mode == "trickle") {
    while (write_all(descriptor, "t", 1)) std::this_thread::sleep_for(state->trickle_pause);
  } else if (mode == "slow") {
    std::size_t step = state->text.size() / kSlowPieces + 1;
    for (std::size_t at = 0; at < state->text.size(); at += step) {
      if (!write_all(descriptor, state->text.data() + at, std::min(step, state->text.size() - at))) break;
      std::this_thread::sleep_for(kSlowPause);
    }
  } else {
    write_all(descriptor, state->text.data(), state->text.size());
  }
  if (mode == "typed-open") {
    state->held.push_back(descriptor);
    return;
  }
  ::close(descriptor);
}
void on_cancelled(void* data, zwlr_data_control_source_v1*) { static_cast<State*>(data)->cancelled = true; }
constexpr zwlr_data_control_source_v1_listener kSourceListener = {on_send, on_cancelled};

bool read_file(const char* path, std::string* text) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, got);
  std::fclose(file);
  return true;
}

// Waits until `done` holds of what the compositor has told, or `limit` has passed.
template <typename Done>
int wait_until(wl_display* display, State* state, std::chrono::seconds limit, Done done) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(*state)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 1;
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    wl_display_flush(display);
    pollfd watched{wl_display_get_fd(display), POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) > 0) {
      wl_display_read_events(display);
    } else {
      wl_display_cancel_read(display);
    }
    if (wl_display_dispatch_pending(display) < 0) return 1;
  }
  return 0;
}

// Lets go of every object before disconnecting, so that a sanitized build finds no leaks.
void disconnect(wl_display* display, wl_registry* registry, State* state) {
  if (g_last_offer != nullptr) zwlr_data_control_offer_v1_destroy(g_last_offer);
  if (state->device != nullptr) zwlr_data_control_device_v1_destroy(state->device);
  if (state->manager != nullptr) zwlr_data_control_manager_v1_destroy(state->manager);
  if (state->seat != nullptr) wl_seat_destroy(state->seat);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  State state;
  state.mode = argv[1];
  const bool needs_file = state.mode == "text" || state.mode == "slow" || state.mode == "many-types";
  if (needs_file && (argc != 3 || !read_file(argv[2], &state.text))) return 2;
  const bool typed = state.mode == "typed" || state.mode == "typed-open";
  const bool needs_value_and_file = typed || state.mode == "empty-types";
  if (needs_value_and_file && (argc != 4 || !read_file(argv[3], &state.text))) return 2;
  if (typed) state.type = argv[2];
  if (state.mode == "empty-types") state.empty_types = std::atoi(argv[2]);
  if (state.mode == "trickle" && argc == 3) state.trickle_pause = std::chrono::milliseconds(std::atol(argv[2]));
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return 3;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &state);
  wl_display_roundtrip(display);
  if (state.seat == nullptr || state.manager == nullptr) {
    disconnect(display, registry, &state);
    return 4;
  }
  state.device = zwlr_data_control_manager_v1_get_data_device(state.manager, state.seat);
  zwlr_data_control_device_v1_add_listener(state.device, &kDeviceListener, &state);
  wl_display_roundtrip(display);

  if (state.mode == "wait-owner" || state.mode == "wait-none") {
    bool want_owner = state.mode == "wait-owner";
    int status = wait_until(display, &state, kWaitLimit, [&](const State& now) { return now.has_offer == want_owner; });
    disconnect(display, registry, &state);
    return status;
  }
  if (state.mode == "wait-change") {
    int named = state.offers_named;
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    int status = wait_until(display, &state, kChangeLimit, [&](const State& now) { return now.offers_named > named; });
    disconnect(display, registry, &state);
    return status;
  }

  zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(state.manager);
  zwlr_data_control_source_v1_add_listener(source, &kSourceListener, &state);
  if (state.mode == "png") {
    zwlr_data_control_source_v1_offer(source, "image/png");
    state.text = "\x89PNG\r\n";
  } else if (typed) {
    zwlr_data_control_source_v1_offer(source, state.type.c_str());
  } else if (state.mode == "empty-types") {
    for (const char* type : kThreeTextTypes) zwlr_data_control_source_v1_offer(source, type);
  } else {
    if (state.mode == "many-types") {
      for (int index = 0; index < kManyTypes; ++index) {
        std::string type = "application/x-filler-" + std::to_string(index) + "-";
        type.resize(kManyTypeLength, 'y');
        zwlr_data_control_source_v1_offer(source, type.c_str());
        // The socket takes only so much at once.
        if (index % 16 == 0) wl_display_roundtrip(display);
      }
    }
    for (const char* type : kTextTypes) zwlr_data_control_source_v1_offer(source, type);
  }
  zwlr_data_control_device_v1_set_selection(state.device, source);
  while (!state.cancelled && wl_display_dispatch(display) >= 0) {
  }
  for (int descriptor : state.held) ::close(descriptor);
  zwlr_data_control_source_v1_destroy(source);
  disconnect(display, registry, &state);
  return 0;
}
