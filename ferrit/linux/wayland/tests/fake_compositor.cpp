// Compositors of the tests' own on one socket, each lacking in one way, for the choice of
// display and for compositor errors, or speaking one data-control protocol, the other or both.
//   fake_compositor PATH no-data-control   list a seat and no data-control manager
//   fake_compositor PATH error             list both, and answer the request for a data
//                                          device with a protocol error
//   fake_compositor PATH wlr | ext | both  list a seat and the wlr manager, the standard one, or
//                                          both; each device's clipboard holds the text "from
//                                          wlr" or "from ext", as its manager's protocol
//   fake_compositor PATH offers-first-clipboard-wlr | offers-first-primary-wlr
//                  | offers-first-clipboard-ext | offers-first-primary-ext
//                                          make both offers of a new device, each with its
//                                          types, before naming either: then the clipboard's
//                                          ("from wlr" or "from ext") and the primary
//                                          selection's, in the order the mode names first
//   fake_compositor PATH error-after-forgetting-display
//                                          tell a new device's client that the display's id 1
//                                          is deleted, then send it a protocol error, then
//                                          serve "from wlr" all the same
//   fake_compositor PATH error-while-serving
//                                          serve "from wlr", and once the reader has taken
//                                          it, send a protocol error before closing the pipe
//   fake_compositor PATH error-instead-of-serving
//                                          answer the request for "from wlr" with a protocol
//                                          error, keeping its pipe open and never writing
//   fake_compositor PATH replaced-before-serving
//                                          on the request for "from wlr", first empty the
//                                          clipboard, then write the offer's text all the
//                                          same, keeping its pipe open
//   fake_compositor PATH replaced-after-serving
//                                          serve "from wlr" keeping its pipe open, and a
//                                          moment after answering the reader, empty the
//                                          clipboard, then close the pipe
// The socket appears at PATH only once it takes connections; the program runs until killed.
#include <wayland-server.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "ext-data-control-v1-server-protocol.h"
#include "wlr-data-control-unstable-v1-server-protocol.h"

namespace {

void bind_seat(wl_client* client, void* /*data*/, std::uint32_t version, std::uint32_t id) {
  wl_resource* seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  if (seat == nullptr) wl_client_post_no_memory(client);
}

void create_data_source(wl_client*, wl_resource*, std::uint32_t) {}
void get_data_device(wl_client* /*client*/, wl_resource* manager, std::uint32_t /*id*/, wl_resource* /*seat*/) {
  wl_resource_post_error(manager, 0, "this compositor refuses every data device");
}
void destroy_manager(wl_client*, wl_resource* manager) { wl_resource_destroy(manager); }
const struct zwlr_data_control_manager_v1_interface kManagerRequests = {create_data_source, get_data_device,
                                                                        destroy_manager};

void bind_manager(wl_client* client, void* /*data*/, std::uint32_t version, std::uint32_t id) {
  wl_resource* manager =
      wl_resource_create(client, &zwlr_data_control_manager_v1_interface, static_cast<int>(version), id);
  if (manager == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(manager, &kManagerRequests, nullptr, nullptr);
}

// ---- A clipboard served through each data-control protocol ---------------------------------

constexpr const char kTextType[] = "text/plain;charset=utf-8";

void destroy_resource(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
void ignore_source(wl_client*, wl_resource*, wl_resource*) {}

// What the compositor does in an odd order, set from the mode.
enum class Order {
  plain,
  offers_first_clipboard,
  offers_first_primary,
  error_after_forgetting_display,
  error_while_serving,
  error_instead_of_serving,
  replaced_before_serving,
  replaced_after_serving
};
Order g_order = Order::plain;
wl_event_loop* g_loop = nullptr;

// The pipe of a text written whole but kept open until the reader has taken every byte (and
// so is past its round trip); then the compositor reports an error and closes the pipe.
struct LateError {
  wl_resource* offer = nullptr;
  int descriptor = -1;
  wl_event_source* timer = nullptr;
};
LateError g_late;
// How often the compositor looks whether the reader has taken the text.
constexpr int kDrainPollMilliseconds = 1;
// The wlr device of the last reader, whose clipboard the replacing modes empty.
wl_resource* g_device = nullptr;
// How long after a request is served the clipboard is emptied: its answer has long been sent.
constexpr int kReplaceAfterMilliseconds = 20;

void forget_device(wl_resource* device) {
  if (g_device == device) g_device = nullptr;
}

// Empties the last reader's clipboard, then closes the pipe kept open for it.
int replace_late(void*) {
  if (g_device != nullptr) {
    zwlr_data_control_device_v1_send_selection(g_device, nullptr);
    wl_client_flush(wl_resource_get_client(g_device));
  }
  ::close(g_late.descriptor);
  return 0;
}

int send_late_error(void*) {
  int waiting = 0;
  if (::ioctl(g_late.descriptor, FIONREAD, &waiting) == 0 && waiting > 0) {
    wl_event_source_timer_update(g_late.timer, kDrainPollMilliseconds);
    return 0;
  }
  wl_client* client = wl_resource_get_client(g_late.offer);
  wl_resource_post_error(g_late.offer, 0, "this offer is refused after all");
  wl_client_flush(client);
  ::close(g_late.descriptor);
  g_late.offer = nullptr;
  return 0;
}

// The offer writes the text its protocol names into whatever pipe it is given.
void receive(wl_resource* offer, std::int32_t descriptor) {
  const char* text = static_cast<const char*>(wl_resource_get_user_data(offer));
  std::size_t length = std::strlen(text);
  if (g_order == Order::error_instead_of_serving) {
    // The descriptor stays open until the compositor ends: no end of file tells the reader.
    g_late.descriptor = descriptor;
    wl_resource_post_error(offer, 0, "this offer is refused");
    return;
  }
  if (g_order == Order::replaced_before_serving && g_device != nullptr) {
    zwlr_data_control_device_v1_send_selection(g_device, nullptr);
  }
  ssize_t written = ::write(descriptor, text, length);
  (void)written;  // a reader that went away is no concern of the compositor's
  if (g_order == Order::replaced_before_serving) {
    // As an owner that goes on writing would: no end of file tells the reader.
    g_late.descriptor = descriptor;
    return;
  }
  if (g_order == Order::replaced_after_serving) {
    g_late.descriptor = descriptor;
    g_late.timer = wl_event_loop_add_timer(g_loop, replace_late, nullptr);
    if (g_late.timer != nullptr) wl_event_source_timer_update(g_late.timer, kReplaceAfterMilliseconds);
    return;
  }
  if (g_order == Order::error_while_serving && g_late.offer == nullptr) {
    g_late.offer = offer;
    g_late.descriptor = descriptor;
    g_late.timer = wl_event_loop_add_timer(g_loop, send_late_error, nullptr);
    if (g_late.timer != nullptr) wl_event_source_timer_update(g_late.timer, kDrainPollMilliseconds);
    return;
  }
  ::close(descriptor);
}

void wlr_receive(wl_client*, wl_resource* offer, const char*, std::int32_t descriptor) { receive(offer, descriptor); }
const struct zwlr_data_control_offer_v1_interface kWlrOfferRequests = {wlr_receive, destroy_resource};
const struct zwlr_data_control_device_v1_interface kWlrDeviceRequests = {ignore_source, destroy_resource,
                                                                          ignore_source};

void ext_receive(wl_client*, wl_resource* offer, const char*, std::int32_t descriptor) { receive(offer, descriptor); }
const struct ext_data_control_offer_v1_interface kExtOfferRequests = {ext_receive, destroy_resource};
const struct ext_data_control_device_v1_interface kExtDeviceRequests = {ignore_source, destroy_resource,
                                                                         ignore_source};

// ---- Compositors that send things in an odd order ------------------------------------------


// Both offers of a new device made, with their types, before either is named; the primary
// selection's offer serves a text of its own, which no reader may take for the clipboard's.
template <typename Device, typename Offer>
void send_offers_first(Device* device, Offer* clipboard, Offer* primary, void (*data_offer)(Device*, Offer*),
                       void (*type)(Offer*, const char*), void (*selection)(Device*, Offer*),
                       void (*primary_selection)(Device*, Offer*)) {
  data_offer(device, clipboard);
  type(clipboard, kTextType);
  data_offer(device, primary);
  type(primary, kTextType);
  if (g_order == Order::offers_first_primary) primary_selection(device, primary);
  selection(device, clipboard);
  if (g_order == Order::offers_first_clipboard) primary_selection(device, primary);
}

// Writes one message of the display's (object 1) straight onto the client's socket, after
// everything queued before it.
void send_display_message(wl_client* client, std::uint32_t opcode, const std::vector<std::uint32_t>& words,
                          const char* text) {
  std::vector<std::uint32_t> message = {1, 0};
  message.insert(message.end(), words.begin(), words.end());
  if (text != nullptr) {
    std::size_t length = std::strlen(text) + 1;
    message.push_back(static_cast<std::uint32_t>(length));
    std::vector<std::uint32_t> padded((length + 3) / 4, 0);
    std::memcpy(padded.data(), text, length);
    message.insert(message.end(), padded.begin(), padded.end());
  }
  message[1] = static_cast<std::uint32_t>(message.size() * 4) << 16 | opcode;
  wl_client_flush(client);
  ssize_t written = ::write(wl_client_get_fd(client), message.data(), message.size() * 4);
  (void)written;  // a client that has gone needs nothing more
}

// The device's first events: a text offer made the clipboard's, and for the standard protocol
// a second one made the primary selection's, which a reader lets go.
void wlr_get_data_device(wl_client* client, wl_resource* manager, std::uint32_t id, wl_resource*) {
  int version = wl_resource_get_version(manager);
  wl_resource* device = wl_resource_create(client, &zwlr_data_control_device_v1_interface, version, id);
  wl_resource* offer = wl_resource_create(client, &zwlr_data_control_offer_v1_interface, 1, 0);
  if (device == nullptr || offer == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(device, &kWlrDeviceRequests, nullptr, forget_device);
  wl_resource_set_implementation(offer, &kWlrOfferRequests, const_cast<char*>("from wlr"), nullptr);
  g_device = device;
  if (g_order == Order::offers_first_clipboard || g_order == Order::offers_first_primary) {
    wl_resource* primary = wl_resource_create(client, &zwlr_data_control_offer_v1_interface, 1, 0);
    if (primary == nullptr) {
      wl_client_post_no_memory(client);
      return;
    }
    wl_resource_set_implementation(primary, &kWlrOfferRequests, const_cast<char*>("from wlr's primary"), nullptr);
    // Sent whatever version the client bound, as a compositor that cares nothing for it would.
    send_offers_first<wl_resource, wl_resource>(
        device, offer, primary, zwlr_data_control_device_v1_send_data_offer, zwlr_data_control_offer_v1_send_offer,
        zwlr_data_control_device_v1_send_selection,
        [](wl_resource* to, wl_resource* named) {
          wl_resource_post_event(to, ZWLR_DATA_CONTROL_DEVICE_V1_PRIMARY_SELECTION, named);
        });
    return;
  }
  if (g_order == Order::error_after_forgetting_display) {
    send_display_message(client, WL_DISPLAY_DELETE_ID, {1}, nullptr);
    send_display_message(client, WL_DISPLAY_ERROR, {wl_resource_get_id(device), 0}, "this device is refused");
  }
  zwlr_data_control_device_v1_send_data_offer(device, offer);
  zwlr_data_control_offer_v1_send_offer(offer, "image/png");
  zwlr_data_control_offer_v1_send_offer(offer, kTextType);
  zwlr_data_control_device_v1_send_selection(device, offer);
}
const struct zwlr_data_control_manager_v1_interface kWlrManagerRequests = {create_data_source, wlr_get_data_device,
                                                                           destroy_manager};

void ext_create_data_source(wl_client*, wl_resource*, std::uint32_t) {}
void ext_get_data_device(wl_client* client, wl_resource* manager, std::uint32_t id, wl_resource*) {
  int version = wl_resource_get_version(manager);
  wl_resource* device = wl_resource_create(client, &ext_data_control_device_v1_interface, version, id);
  wl_resource* offer = wl_resource_create(client, &ext_data_control_offer_v1_interface, 1, 0);
  wl_resource* primary = wl_resource_create(client, &ext_data_control_offer_v1_interface, 1, 0);
  if (device == nullptr || offer == nullptr || primary == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(device, &kExtDeviceRequests, nullptr, nullptr);
  wl_resource_set_implementation(offer, &kExtOfferRequests, const_cast<char*>("from ext"), nullptr);
  wl_resource_set_implementation(primary, &kExtOfferRequests, const_cast<char*>("from ext's primary"), nullptr);
  if (g_order == Order::offers_first_clipboard || g_order == Order::offers_first_primary) {
    send_offers_first<wl_resource, wl_resource>(
        device, offer, primary, ext_data_control_device_v1_send_data_offer, ext_data_control_offer_v1_send_offer,
        ext_data_control_device_v1_send_selection, ext_data_control_device_v1_send_primary_selection);
    return;
  }
  ext_data_control_device_v1_send_data_offer(device, offer);
  ext_data_control_offer_v1_send_offer(offer, kTextType);
  ext_data_control_device_v1_send_selection(device, offer);
  ext_data_control_device_v1_send_data_offer(device, primary);
  ext_data_control_offer_v1_send_offer(primary, kTextType);
  ext_data_control_device_v1_send_primary_selection(device, primary);
}
const struct ext_data_control_manager_v1_interface kExtManagerRequests = {ext_create_data_source, ext_get_data_device,
                                                                          destroy_manager};

void bind_wlr_manager(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  wl_resource* manager =
      wl_resource_create(client, &zwlr_data_control_manager_v1_interface, static_cast<int>(version), id);
  if (manager == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(manager, &kWlrManagerRequests, nullptr, nullptr);
}

void bind_ext_manager(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  wl_resource* manager = wl_resource_create(client, &ext_data_control_manager_v1_interface, static_cast<int>(version), id);
  if (manager == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(manager, &kExtManagerRequests, nullptr, nullptr);
}

// A listening socket at `path`, made under another name and moved there once it listens.
int listen_at(const std::string& path) {
  std::string building = path + ".new";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (building.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, building.c_str(), building.size() + 1);
  int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return -1;
  ::unlink(building.c_str());
  if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(descriptor, 16) != 0 || ::rename(building.c_str(), path.c_str()) != 0) {
    ::close(descriptor);
    return -1;
  }
  return descriptor;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string_view mode = argv[2];
  if (mode == "offers-first-clipboard-wlr" || mode == "offers-first-clipboard-ext") g_order = Order::offers_first_clipboard;
  if (mode == "offers-first-primary-wlr" || mode == "offers-first-primary-ext") g_order = Order::offers_first_primary;
  if (mode == "error-after-forgetting-display") g_order = Order::error_after_forgetting_display;
  if (mode == "error-while-serving") g_order = Order::error_while_serving;
  if (mode == "error-instead-of-serving") g_order = Order::error_instead_of_serving;
  if (mode == "replaced-before-serving") g_order = Order::replaced_before_serving;
  if (mode == "replaced-after-serving") g_order = Order::replaced_after_serving;
  bool ordered_wlr = g_order != Order::plain && !mode.ends_with("-ext");
  bool serves_wlr = mode == "wlr" || mode == "both" || ordered_wlr;
  bool serves_ext = mode == "ext" || mode == "both" || (g_order != Order::plain && mode.ends_with("-ext"));
  if (mode != "no-data-control" && mode != "error" && !serves_wlr && !serves_ext) return 2;
  wl_display* display = wl_display_create();
  if (display == nullptr) return 3;
  g_loop = wl_display_get_event_loop(display);
  wl_global_create(display, &wl_seat_interface, 1, nullptr, bind_seat);
  if (mode == "error") wl_global_create(display, &zwlr_data_control_manager_v1_interface, 1, nullptr, bind_manager);
  if (serves_wlr) wl_global_create(display, &zwlr_data_control_manager_v1_interface, 2, nullptr, bind_wlr_manager);
  if (serves_ext) wl_global_create(display, &ext_data_control_manager_v1_interface, 1, nullptr, bind_ext_manager);
  int descriptor = listen_at(argv[1]);
  if (descriptor < 0 || wl_display_add_socket_fd(display, descriptor) != 0) return 4;
  wl_display_run(display);
  wl_display_destroy(display);
  return 0;
}
