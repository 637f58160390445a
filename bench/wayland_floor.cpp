// The floor of a Wayland clipboard reader, for the Wayland benchmark: the clipboard's text
// asked for as text/plain;charset=utf-8 through wlr data-control (libwayland), into a pipe of
// 1 MiB, copied into a memfd 256 KiB at a time with read and pwrite, and the memfd freed. No
// bound, no check beyond the calls' results: what any reader must do, and nothing more.
//
// usage: wayland_floor   (WAYLAND_DISPLAY names the compositor); status 0 once the pipe ended
#include <wayland-client.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace {

constexpr int kPipeBytes = 1 << 20;
constexpr std::size_t kPieceBytes = 256 << 10;
alignas(64) unsigned char g_piece[kPieceBytes];

struct State {
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  zwlr_data_control_offer_v1* selection = nullptr;
};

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

void on_data_offer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  static_cast<State*>(data)->selection = offer;
}
void on_finished(void*, zwlr_data_control_device_v1*) {}
void on_primary_selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
constexpr zwlr_data_control_device_v1_listener kDeviceListener = {on_data_offer, on_selection, on_finished,
                                                                   on_primary_selection};

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return 3;
  State state;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &state);
  if (wl_display_roundtrip(display) < 0 || state.seat == nullptr || state.manager == nullptr) return 4;
  zwlr_data_control_device_v1* device = zwlr_data_control_manager_v1_get_data_device(state.manager, state.seat);
  zwlr_data_control_device_v1_add_listener(device, &kDeviceListener, &state);
  if (wl_display_roundtrip(display) < 0 || state.selection == nullptr) return 5;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return 6;
  (void)fcntl(ends[0], F_SETPIPE_SZ, kPipeBytes);
  zwlr_data_control_offer_v1_receive(state.selection, "text/plain;charset=utf-8", ends[1]);
  if (wl_display_flush(display) < 0) return 7;
  close(ends[1]);
  int shared = memfd_create("floor-text", MFD_CLOEXEC);
  if (shared < 0) return 8;
  off_t at = 0;
  for (;;) {
    ssize_t got = read(ends[0], g_piece, sizeof g_piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 9;
    if (got == 0) break;
    if (pwrite(shared, g_piece, static_cast<std::size_t>(got), at) != got) return 10;
    at += got;
  }
  close(shared);
  close(ends[0]);
  wl_display_disconnect(display);
  return 0;
}
