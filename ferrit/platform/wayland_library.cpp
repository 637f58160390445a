// libwayland-client, loaded only when the Wayland display is tried. It exists only as a shared
// library, and loading it at every start would cost an X11 run as much as its whole clipboard
// read; so ferrit links against none of it, and the calls that the Wayland display and the
// generated protocol code make are defined here, each passing on to the library's own.
#include "wayland_library.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <wayland-client.h>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace ferrit {
namespace {

// The library's name with the version of its interface, as the system's loader knows it.
constexpr const char kLibraryName[] = "libwayland-client.so.0";
// The most arguments a request has, as libwayland bounds them.
constexpr int kMostArguments = 20;

struct Library {
  bool loaded = false;
  wl_display* (*display_connect_to_fd)(int);
  void (*display_disconnect)(wl_display*);
  int (*display_get_fd)(wl_display*);
  int (*display_dispatch_pending)(wl_display*);
  int (*display_prepare_read)(wl_display*);
  void (*display_cancel_read)(wl_display*);
  int (*display_read_events)(wl_display*);
  int (*display_flush)(wl_display*);
  int (*display_get_error)(wl_display*);
  void (*log_set_handler_client)(wl_log_func_t);
  int (*proxy_add_listener)(wl_proxy*, void (**)(void), void*);
  void (*proxy_destroy)(wl_proxy*);
  std::uint32_t (*proxy_get_version)(wl_proxy*);
  const char* (*proxy_get_class)(wl_proxy*);
  wl_proxy* (*proxy_marshal_array_flags)(wl_proxy*, std::uint32_t, const wl_interface*, std::uint32_t, std::uint32_t,
                                         wl_argument*);
};

Library g_library;

// Looks `name` up in the library into `function`; false when it is not there.
template <typename Function>
bool resolve(void* handle, const char* name, Function* function) {
  void* address = ::dlsym(handle, name);
  *function = reinterpret_cast<Function>(address);
  return address != nullptr;
}

// The interfaces whose requests ferrit sends, by the name a proxy reports: the arguments of a
// request are read by its signature.
const wl_interface* const kInterfaces[] = {
    &wl_display_interface,
    &wl_registry_interface,
    &wl_callback_interface,
    &wl_seat_interface,
    &zwlr_data_control_manager_v1_interface,
    &zwlr_data_control_device_v1_interface,
    &zwlr_data_control_offer_v1_interface,
    &zwlr_data_control_source_v1_interface,
};

const wl_interface* interface_named(const char* name) {
  if (name == nullptr) return nullptr;
  for (const wl_interface* interface : kInterfaces) {
    if (std::strcmp(interface->name, name) == 0) return interface;
  }
  return nullptr;
}

// Reads a request's arguments, as its signature names them, into `arguments`; false when
// there are more than libwayland takes.
bool read_arguments(const char* signature, va_list list, wl_argument* arguments) {
  int count = 0;
  for (const char* at = signature; *at != '\0'; ++at) {
    char type = *at;
    if (type == '?' || (type >= '0' && type <= '9')) continue;  // nullable, or a version
    if (count == kMostArguments) return false;
    wl_argument& argument = arguments[count++];
    switch (type) {
      case 'i': argument.i = va_arg(list, std::int32_t); break;
      case 'u': argument.u = va_arg(list, std::uint32_t); break;
      case 'f': argument.f = va_arg(list, wl_fixed_t); break;
      case 's': argument.s = va_arg(list, const char*); break;
      case 'o':
      case 'n': argument.o = va_arg(list, wl_object*); break;
      case 'a': argument.a = va_arg(list, wl_array*); break;
      case 'h': argument.h = va_arg(list, std::int32_t); break;
      default: return false;
    }
  }
  return true;
}

}  // namespace

bool load_wayland_library() {
  if (g_library.loaded) return true;
  // Bound now, so that a missing call shows here and not in the middle of a run.
  void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  Library& library = g_library;
  bool found = resolve(handle, "wl_display_connect_to_fd", &library.display_connect_to_fd) &&
               resolve(handle, "wl_display_disconnect", &library.display_disconnect) &&
               resolve(handle, "wl_display_get_fd", &library.display_get_fd) &&
               resolve(handle, "wl_display_dispatch_pending", &library.display_dispatch_pending) &&
               resolve(handle, "wl_display_prepare_read", &library.display_prepare_read) &&
               resolve(handle, "wl_display_cancel_read", &library.display_cancel_read) &&
               resolve(handle, "wl_display_read_events", &library.display_read_events) &&
               resolve(handle, "wl_display_flush", &library.display_flush) &&
               resolve(handle, "wl_display_get_error", &library.display_get_error) &&
               resolve(handle, "wl_log_set_handler_client", &library.log_set_handler_client) &&
               resolve(handle, "wl_proxy_add_listener", &library.proxy_add_listener) &&
               resolve(handle, "wl_proxy_destroy", &library.proxy_destroy) &&
               resolve(handle, "wl_proxy_get_version", &library.proxy_get_version) &&
               resolve(handle, "wl_proxy_get_class", &library.proxy_get_class) &&
               resolve(handle, "wl_proxy_marshal_array_flags", &library.proxy_marshal_array_flags);
  // A library without all of them stays loaded but unused: unloading it could run its code.
  library.loaded = found;
  return found;
}

}  // namespace ferrit

// ---- The calls, under libwayland's own names -------------------------------------------------
// They are reached only after load_wayland_library() has succeeded.

using ferrit::g_library;

extern "C" {

wl_display* wl_display_connect_to_fd(int descriptor) { return g_library.display_connect_to_fd(descriptor); }
void wl_display_disconnect(wl_display* display) { g_library.display_disconnect(display); }
int wl_display_get_fd(wl_display* display) { return g_library.display_get_fd(display); }
int wl_display_dispatch_pending(wl_display* display) { return g_library.display_dispatch_pending(display); }
int wl_display_prepare_read(wl_display* display) { return g_library.display_prepare_read(display); }
void wl_display_cancel_read(wl_display* display) { g_library.display_cancel_read(display); }
int wl_display_read_events(wl_display* display) { return g_library.display_read_events(display); }
int wl_display_flush(wl_display* display) { return g_library.display_flush(display); }
int wl_display_get_error(wl_display* display) { return g_library.display_get_error(display); }
void wl_log_set_handler_client(wl_log_func_t handler) { g_library.log_set_handler_client(handler); }
int wl_proxy_add_listener(wl_proxy* proxy, void (**implementation)(void), void* data) {
  return g_library.proxy_add_listener(proxy, implementation, data);
}
void wl_proxy_destroy(wl_proxy* proxy) { g_library.proxy_destroy(proxy); }
std::uint32_t wl_proxy_get_version(wl_proxy* proxy) { return g_library.proxy_get_version(proxy); }
const char* wl_proxy_get_class(wl_proxy* proxy) { return g_library.proxy_get_class(proxy); }
wl_proxy* wl_proxy_marshal_array_flags(wl_proxy* proxy, std::uint32_t opcode, const wl_interface* interface,
                                       std::uint32_t version, std::uint32_t flags, wl_argument* arguments) {
  return g_library.proxy_marshal_array_flags(proxy, opcode, interface, version, flags, arguments);
}

// The generated protocol code sends every request through this one; its arguments are read
// by the request's signature and passed on as an array.
wl_proxy* wl_proxy_marshal_flags(wl_proxy* proxy, std::uint32_t opcode, const wl_interface* interface,
                                 std::uint32_t version, std::uint32_t flags, ...) {
  const wl_interface* own = ferrit::interface_named(g_library.proxy_get_class(proxy));
  if (own == nullptr || opcode >= static_cast<std::uint32_t>(own->method_count)) return nullptr;
  wl_argument arguments[ferrit::kMostArguments] = {};
  va_list list;
  va_start(list, flags);
  bool read = ferrit::read_arguments(own->methods[opcode].signature, list, arguments);
  va_end(list);
  if (!read) return nullptr;
  return g_library.proxy_marshal_array_flags(proxy, opcode, interface, version, flags, arguments);
}

}  // extern "C"
