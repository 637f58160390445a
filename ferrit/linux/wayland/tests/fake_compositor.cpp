// Compositors of the tests' own on one socket, each lacking in one way, for the choice of
// display and for compositor errors, or speaking one data-control protocol, the other or both.
//   fake_compositor PATH no-data-control   list a seat and no data-control manager
//   fake_compositor PATH error             list both, and answer the request for a data
//                                          device with a protocol error
//   fake_compositor PATH wlr | ext | both  list a seat and the wlr manager, the standard one, or
//                                          both; each device's clipboard holds the text "from
//                                          wlr" or "from ext", as its manager's protocol
// The socket appears at PATH only once it takes connections; the program runs until killed.
#include <wayland-server.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

// The offer writes the text its protocol names into whatever pipe it is given.
void receive(wl_resource* offer, std::int32_t descriptor) {
  const char* text = static_cast<const char*>(wl_resource_get_user_data(offer));
  std::size_t length = std::strlen(text);
  ssize_t written = ::write(descriptor, text, length);
  (void)written;  // a reader that went away is no concern of the compositor's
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
  wl_resource_set_implementation(device, &kWlrDeviceRequests, nullptr, nullptr);
  wl_resource_set_implementation(offer, &kWlrOfferRequests, const_cast<char*>("from wlr"), nullptr);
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
  bool serves_wlr = mode == "wlr" || mode == "both";
  bool serves_ext = mode == "ext" || mode == "both";
  if (mode != "no-data-control" && mode != "error" && !serves_wlr && !serves_ext) return 2;
  wl_display* display = wl_display_create();
  if (display == nullptr) return 3;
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
