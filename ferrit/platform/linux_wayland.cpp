// The Wayland display: the clipboard through the compositor's data-control protocol, which
// lets a client with no surface and no focus read the selection. No other file of the product
// sees Wayland.
#include "displays.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include "linux_process.h"
#include "wayland_library.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace ferrit {

namespace {

// A compositor whose queue of waiting connections is full takes new ones as it accepts; we
// try again after this pause.
constexpr int kConnectRetryMilliseconds = 5;
// The owner's text is read this much at a time: large enough that a long text takes few
// calls, small enough to stay in the processor's cache between the read and the search for
// its NUL.
constexpr std::size_t kPieceBytes = 256 << 10;
// The pipe is asked to hold this much, so that the owner writes in long runs; a system that
// refuses keeps its default size.
constexpr int kPipeBytes = 1 << 20;
// Versions bound: the first of each interface does all that a reader needs.
constexpr std::uint32_t kSeatVersion = 1;
constexpr std::uint32_t kManagerVersion = 1;

// The MIME types that carry text, best first; owners that came through Xwayland offer the X
// names.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};
constexpr int kTextTypeCount = static_cast<int>(sizeof kTextTypes / sizeof kTextTypes[0]);

// ---- Linux calls: each gives its own result, and errno where it failed -------------------

ssize_t read_some(int descriptor, void* buffer, std::size_t length) {
  ssize_t got;
  do got = ::read(descriptor, buffer, length); while (got < 0 && errno == EINTR);
  return got;
}

// Allocates the pages that the next read lands in before it starts: a page fault taken inside
// the read would hold the pipe against the owner while the page is cleared. A refusal leaves
// the faults to the read.
void prepare_pages(unsigned char* at, std::size_t length) {
  static const long page_bytes = ::sysconf(_SC_PAGESIZE);
  if (page_bytes <= 0) return;
  auto start = reinterpret_cast<std::uintptr_t>(at) & ~(static_cast<std::uintptr_t>(page_bytes) - 1);
  if (length == 0) return;
  auto end = reinterpret_cast<std::uintptr_t>(at) + length;
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

// How many bytes the pipe holds now, 0 when it cannot tell: only those pages are worth
// preparing, so that a short text never costs a large page.
std::size_t waiting_bytes(int descriptor) {
  int count = 0;
  return ::ioctl(descriptor, FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

void pause_milliseconds(int milliseconds) {
  struct timespec pause {0, static_cast<long>(milliseconds) * 1000000};
  (void)::nanosleep(&pause, nullptr);  // an early wake only shortens a retry pause
}

// ---- The connection ----------------------------------------------------------------------

// Drops libwayland's messages: nothing of ours is ever printed.
void drop_message(const char* /*format*/, va_list /*arguments*/) {}

// The compositor's socket that `name` names: an absolute path, or a name in the runtime
// directory. False when it cannot be a socket address.
bool compositor_address(const char* name, const char* runtime_directory, sockaddr_un* address) {
  const char* directory = "";
  const char* separator = "";
  if (name[0] != '/') {
    directory = runtime_directory;
    if (directory == nullptr || directory[0] != '/') return false;
    separator = "/";
  }
  std::size_t directory_length = std::strlen(directory);
  std::size_t separator_length = std::strlen(separator);
  std::size_t name_length = std::strlen(name);
  if (directory_length + separator_length + name_length >= sizeof address->sun_path) return false;
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, directory, directory_length);
  std::memcpy(address->sun_path + directory_length, separator, separator_length);
  std::memcpy(address->sun_path + directory_length + separator_length, name, name_length);
  return true;
}

// Connects to the compositor's socket without ever blocking, so that one whose queue of
// connections stays full cannot hold us past `until`; the descriptor, or -1.
int connect_compositor(const sockaddr_un& address, std::int64_t until) {
  int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0) return -1;
  for (;;) {
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return descriptor;
    bool again = errno == EAGAIN || errno == EINTR;
    if (!again || now_milliseconds() + kConnectRetryMilliseconds > until) break;
    pause_milliseconds(kConnectRetryMilliseconds);
  }
  (void)::close(descriptor);
  return -1;
}

// ---- The display -------------------------------------------------------------------------

// An offer of the compositor's and the text types it has listed, one bit per rank.
struct Offer {
  zwlr_data_control_offer_v1* proxy = nullptr;
  unsigned text_types = 0;
};

class WaylandDisplay final : public Display {
 public:
  bool connect(const char* name, EnvironmentLookup environment, std::int64_t deadline) override;
  bool prepare_receiver() override;
  bool offers_text() override;
  bool hold_offer() override;
  bool receive_text(TextBuffer& text) override;
  void release_offer() override;
  void remove_receiver() override;
  void disconnect() override;

  // What the compositor's events tell.
  void global_added(std::uint32_t name, const char* interface, std::uint32_t version);
  void global_removed(std::uint32_t name);
  void offer_made(zwlr_data_control_offer_v1* proxy);
  void type_offered(zwlr_data_control_offer_v1* proxy, const char* mime_type);
  void selection_changed(zwlr_data_control_offer_v1* proxy);
  void primary_selection_changed(zwlr_data_control_offer_v1* proxy);
  void device_finished() { finished_ = true; }

 private:
  bool healthy() const { return display_ != nullptr && wl_display_get_error(display_) == 0; }
  // Loads libwayland-client, connects to the compositor and learns its globals.
  bool open_connection(const sockaddr_un& address);
  std::int64_t wait_end() const { return std::min(deadline_, now_milliseconds() + kWaitMilliseconds); }
  bool dispatch_until(const bool* done, std::int64_t until);
  bool dispatch_arrived();
  bool round_trip();
  void release(Offer* offer);
  bool read_pipe(int descriptor, TextBuffer* text);

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  std::int64_t deadline_ = 0;
  std::uint32_t seat_name_ = 0;  // the first seat's global, 0 for none
  std::uint32_t manager_name_ = 0;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  bool finished_ = false;
  Offer pending_;  // the newest offer, until a selection names it
  Offer current_;  // the clipboard's offer
  Offer held_;     // the offer being read, kept until it is released
  int reading_ = -1;  // the read end of the pipe the owner writes into
  unsigned char piece_[kPieceBytes];
};

// ---- Listeners: they hand each event to the display ----------------------------------------

void on_sync_done(void* data, wl_callback* /*callback*/, std::uint32_t /*serial*/) { *static_cast<bool*>(data) = true; }
constexpr wl_callback_listener kSyncListener = {on_sync_done};

void on_global(void* data, wl_registry* /*registry*/, std::uint32_t name, const char* interface, std::uint32_t version) {
  static_cast<WaylandDisplay*>(data)->global_added(name, interface, version);
}
void on_global_remove(void* data, wl_registry* /*registry*/, std::uint32_t name) {
  static_cast<WaylandDisplay*>(data)->global_removed(name);
}
constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};

void on_offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* mime_type) {
  static_cast<WaylandDisplay*>(data)->type_offered(offer, mime_type);
}
constexpr zwlr_data_control_offer_v1_listener kOfferListener = {on_offer_type};

void on_data_offer(void* data, zwlr_data_control_device_v1* /*device*/, zwlr_data_control_offer_v1* offer) {
  static_cast<WaylandDisplay*>(data)->offer_made(offer);
}
void on_selection(void* data, zwlr_data_control_device_v1* /*device*/, zwlr_data_control_offer_v1* offer) {
  static_cast<WaylandDisplay*>(data)->selection_changed(offer);
}
void on_finished(void* data, zwlr_data_control_device_v1* /*device*/) {
  static_cast<WaylandDisplay*>(data)->device_finished();
}
void on_primary_selection(void* data, zwlr_data_control_device_v1* /*device*/, zwlr_data_control_offer_v1* offer) {
  static_cast<WaylandDisplay*>(data)->primary_selection_changed(offer);
}
constexpr zwlr_data_control_device_v1_listener kDeviceListener = {on_data_offer, on_selection, on_finished,
                                                                   on_primary_selection};

// ---- Events ------------------------------------------------------------------------------

void WaylandDisplay::global_added(std::uint32_t name, const char* interface, std::uint32_t version) {
  if (name == 0 || version == 0) return;
  if (seat_name_ == 0 && std::strcmp(interface, wl_seat_interface.name) == 0) seat_name_ = name;
  if (manager_name_ == 0 && std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
    manager_name_ = name;
  }
}

void WaylandDisplay::global_removed(std::uint32_t name) {
  // A seat that goes ends its device too; until it is bound, it is simply no longer there.
  if (name == seat_name_ && seat_ == nullptr) seat_name_ = 0;
  if (name == manager_name_ && manager_ == nullptr) manager_name_ = 0;
}

void WaylandDisplay::release(Offer* offer) {
  // The offer being read lives until it is released, whatever the compositor says.
  if (offer->proxy != nullptr && offer->proxy != held_.proxy) zwlr_data_control_offer_v1_destroy(offer->proxy);
  *offer = Offer{};
}

void WaylandDisplay::offer_made(zwlr_data_control_offer_v1* proxy) {
  // An offer that no selection named is worth nothing once the next one comes, so a
  // compositor that sends offers without end costs us one at a time.
  release(&pending_);
  if (proxy == nullptr) return;
  pending_.proxy = proxy;
  zwlr_data_control_offer_v1_add_listener(proxy, &kOfferListener, this);
}

void WaylandDisplay::type_offered(zwlr_data_control_offer_v1* proxy, const char* mime_type) {
  // Only the rank of each text type is kept: the length of the list costs nothing.
  Offer* offer = proxy == pending_.proxy ? &pending_ : proxy == current_.proxy ? &current_ : nullptr;
  if (offer == nullptr || mime_type == nullptr) return;
  for (int rank = 0; rank < kTextTypeCount; ++rank) {
    if (std::strcmp(mime_type, kTextTypes[rank]) == 0) offer->text_types |= 1u << rank;
  }
}

void WaylandDisplay::selection_changed(zwlr_data_control_offer_v1* proxy) {
  if (proxy != nullptr && proxy == current_.proxy) return;
  release(&current_);
  // An offer we were never told of, or one already let go, holds nothing we can read.
  if (proxy == nullptr || proxy != pending_.proxy) return;
  current_ = pending_;
  pending_ = Offer{};
}

void WaylandDisplay::primary_selection_changed(zwlr_data_control_offer_v1* proxy) {
  if (proxy != nullptr && proxy == pending_.proxy) release(&pending_);
}

// ---- Waiting on the compositor -----------------------------------------------------------

// Sends what is queued, then reads and dispatches the compositor's events until `*done` is
// set; false when `until` comes first or the connection fails. Once `until` has passed it
// still takes what has already arrived, once, so that a flood cannot keep it going.
bool WaylandDisplay::dispatch_until(const bool* done, std::int64_t until) {
  int descriptor = wl_display_get_fd(display_);
  for (;;) {
    if (wl_display_dispatch_pending(display_) < 0) return false;
    if (*done) return true;
    // Events that came in meanwhile must be dispatched before the next read.
    if (wl_display_prepare_read(display_) != 0) continue;
    short events = POLLIN;
    if (wl_display_flush(display_) < 0) {
      if (errno != EAGAIN) {
        wl_display_cancel_read(display_);
        return false;
      }
      events |= POLLOUT;  // the socket is full: the rest goes once the compositor reads
    }
    int remaining = milliseconds_until(until);
    short returned = 0;
    int ready = poll_until(descriptor, events, until, &returned);
    if (ready <= 0 || (returned & (POLLIN | POLLERR | POLLHUP)) == 0) {
      wl_display_cancel_read(display_);
      // Only room to write: flush again.
      if (ready > 0 && (returned & POLLNVAL) == 0 && remaining > 0) continue;
      return false;
    }
    if (wl_display_read_events(display_) < 0) return false;
    if (remaining == 0) return wl_display_dispatch_pending(display_) >= 0 && *done;
  }
}

// Sends what is queued and dispatches the events that have already come, without waiting.
bool WaylandDisplay::dispatch_arrived() {
  bool never = false;
  (void)dispatch_until(&never, now_milliseconds());
  return healthy();
}

// Waits until the compositor has handled every request sent before.
bool WaylandDisplay::round_trip() {
  wl_callback* callback = wl_display_sync(display_);
  if (callback == nullptr) return false;
  bool done = false;
  wl_callback_add_listener(callback, &kSyncListener, &done);
  bool answered = dispatch_until(&done, wait_end());
  // An answer that comes after this goes to a proxy that is gone, and libwayland drops it.
  wl_callback_destroy(callback);
  return answered && healthy();
}

// ---- The clipboard's steps ---------------------------------------------------------------

bool WaylandDisplay::connect(const char* name, EnvironmentLookup environment, std::int64_t deadline) {
  deadline_ = deadline;
  sockaddr_un address;
  if (!compositor_address(name, environment("XDG_RUNTIME_DIR"), &address)) return false;
  // Loading libwayland-client and the first exchange with the compositor are the start-up; the
  // alarm ends it after one wait, whatever it is blocked in, and then goes back to the run's
  // bound.
  bool connected = alarm_at(wait_end()) && open_connection(address);
  if (!alarm_at(deadline_)) connected = false;
  if (connected) return true;
  // A compositor we cannot read from is left at once, so that the next display can be tried.
  disconnect();
  return false;
}

bool WaylandDisplay::open_connection(const sockaddr_un& address) {
  if (!load_wayland_library()) return false;
  wl_log_set_handler_client(drop_message);
  int descriptor = connect_compositor(address, wait_end());
  if (descriptor < 0) return false;
  // libwayland traces every message to standard error when this is set.
  (void)::unsetenv("WAYLAND_DEBUG");
  display_ = wl_display_connect_to_fd(descriptor);  // closes the descriptor when it fails
  if (display_ == nullptr) return false;
  // The socket the alarm shuts down when it rings: no call on it outlives the run's bound.
  guard_connection(wl_display_get_fd(display_));
  registry_ = wl_display_get_registry(display_);
  if (registry_ == nullptr) return false;
  wl_registry_add_listener(registry_, &kRegistryListener, this);
  return round_trip() && seat_name_ != 0 && manager_name_ != 0;
}

bool WaylandDisplay::prepare_receiver() {
  if (!healthy() || seat_name_ == 0 || manager_name_ == 0) return false;
  seat_ = static_cast<wl_seat*>(wl_registry_bind(registry_, seat_name_, &wl_seat_interface, kSeatVersion));
  manager_ = static_cast<zwlr_data_control_manager_v1*>(
      wl_registry_bind(registry_, manager_name_, &zwlr_data_control_manager_v1_interface, kManagerVersion));
  if (seat_ == nullptr || manager_ == nullptr) return false;
  device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
  if (device_ == nullptr) return false;
  zwlr_data_control_device_v1_add_listener(device_, &kDeviceListener, this);
  // The compositor tells the clipboard's state as soon as the device exists.
  return round_trip() && !finished_;
}

bool WaylandDisplay::offers_text() {
  if (device_ == nullptr || !dispatch_arrived()) return false;
  return !finished_ && current_.text_types != 0;
}

bool WaylandDisplay::hold_offer() {
  // A newer selection that has come meanwhile takes the place of the one asked about.
  if (device_ == nullptr || !dispatch_arrived() || finished_ || current_.text_types == 0) return false;
  held_ = current_;
  return true;
}

// Reads the owner's bytes into `text` until the owner closes its end, the text is whole, or it
// cannot fit.
bool WaylandDisplay::read_pipe(int descriptor, TextBuffer* text) {
  std::int64_t until = wait_end();
  for (;;) {
    // The text's bytes go straight into their place; only what comes after its end, or past
    // the room, passes through the piece.
    unsigned char* at = nullptr;
    std::size_t room = free_room(text, &at);
    bool straight = room != 0;
    if (straight) prepare_pages(at, std::min({room, kPieceBytes, waiting_bytes(descriptor)}));
    ssize_t got = read_some(descriptor, straight ? at : piece_, straight ? std::min(room, kPieceBytes) : kPieceBytes);
    if (got == 0) return true;  // the owner closed its end: the text is complete
    if (got < 0) {
      if (errno != EAGAIN) return false;
      if (now_milliseconds() >= until || poll_until(descriptor, POLLIN, until) <= 0) return false;
      continue;
    }
    std::size_t count = static_cast<std::size_t>(got);
    Take taken = straight ? keep_received(text, count) : take_bytes(text, piece_, count);
    if (taken == Take::enough) return true;
    if (taken == Take::refused) return false;
    until = wait_end();
  }
}

bool WaylandDisplay::receive_text(TextBuffer& text) {
  if (held_.proxy == nullptr || !healthy() || finished_) return false;
  const char* type = kTextTypes[std::countr_zero(held_.text_types)];
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  // Only our end is non-blocking: the owner writes as it always does.
  int flags = ::fcntl(ends[0], F_GETFL);
  bool ready = flags >= 0 && ::fcntl(ends[0], F_SETFL, flags | O_NONBLOCK) == 0;
  (void)::fcntl(ends[0], F_SETPIPE_SZ, kPipeBytes);  // a refusal costs only speed
  // libwayland sends a copy of the write end and aborts when it cannot make one, so make sure
  // that a descriptor is free for it.
  int spare = ready ? ::fcntl(ends[1], F_DUPFD_CLOEXEC, 0) : -1;
  if (spare >= 0) {
    (void)::close(spare);
    zwlr_data_control_offer_v1_receive(held_.proxy, type, ends[1]);
  }
  (void)::close(ends[1]);
  reading_ = ends[0];
  if (spare < 0) return false;
  // Once the compositor has passed the request on, an offer that is no longer the clipboard's
  // has no owner behind it, and the end of file it gives is no text.
  if (!round_trip() || current_.proxy != held_.proxy) return false;
  bool received = read_pipe(reading_, &text);
  (void)::close(reading_);
  reading_ = -1;
  return received;
}

void WaylandDisplay::release_offer() {
  if (reading_ >= 0) {
    (void)::close(reading_);
    reading_ = -1;
  }
  if (held_.proxy == nullptr) return;
  zwlr_data_control_offer_v1* proxy = held_.proxy;
  held_ = Offer{};
  if (proxy == current_.proxy) current_ = Offer{};
  if (proxy == pending_.proxy) pending_ = Offer{};
  // Sent with the disconnection: nothing waits on the compositor once the text is handed over.
  zwlr_data_control_offer_v1_destroy(proxy);
}

void WaylandDisplay::remove_receiver() {
  if (device_ == nullptr) return;
  release(&pending_);
  release(&current_);
  zwlr_data_control_device_v1_destroy(device_);
  device_ = nullptr;
}

void WaylandDisplay::disconnect() {
  if (display_ == nullptr) return;
  if (manager_ != nullptr) zwlr_data_control_manager_v1_destroy(manager_);
  if (seat_ != nullptr) wl_seat_destroy(seat_);
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  manager_ = nullptr;
  seat_ = nullptr;
  registry_ = nullptr;
  seat_name_ = 0;
  manager_name_ = 0;
  (void)wl_display_flush(display_);  // the compositor frees all of ours when we go, sent or not
  // Before the socket is closed, so that the alarm cannot shut down whatever gets its number.
  guard_connection(-1);
  wl_display_disconnect(display_);
  display_ = nullptr;
}

}  // namespace

Display* wayland_display() {
  static WaylandDisplay display;
  return &display;
}

}  // namespace ferrit
