// Compositors of the tests' own on one socket, each lacking in one way, for the choice of
// display and for compositor errors.
//   fake_compositor PATH no-data-control   list a seat and no data-control manager
//   fake_compositor PATH error             list both, and answer the request for a data
//                                          device with a protocol error
// The socket appears at PATH only once it takes connections; the program runs until killed.
#include <wayland-server.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
  if (mode != "no-data-control" && mode != "error") return 2;
  wl_display* display = wl_display_create();
  if (display == nullptr) return 3;
  wl_global_create(display, &wl_seat_interface, 1, nullptr, bind_seat);
  if (mode == "error") wl_global_create(display, &zwlr_data_control_manager_v1_interface, 1, nullptr, bind_manager);
  int descriptor = listen_at(argv[1]);
  if (descriptor < 0 || wl_display_add_socket_fd(display, descriptor) != 0) return 4;
  wl_display_run(display);
  wl_display_destroy(display);
  return 0;
}
