// The Wayland display: the clipboard through the compositor's data-control protocol, which
// lets a client with no surface and no focus read the selection; the standard protocol where
// the compositor offers it, the wlr one otherwise. It speaks the wire protocol itself
// (wayland_client.h), so that nothing is loaded at run time. No file of the product outside
// this folder sees Wayland.
#include "ferrit/linux/displays.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/un.h>
#include <unistd.h>

#include "ferrit/linux/linux_process.h"
#include "ferrit/linux/wayland/wayland_client.h"
#include "ferrit/linux/wayland/wayland_wire.h"
#include "ferrit/text/text_encoding.h"

namespace ferrit {

namespace {

// The owner's text is read this much at a time: large enough that a long text takes few
// calls, small enough to stay in the processor's cache between the read and the search for
// its NUL.
constexpr std::size_t kPieceBytes = 256 << 10;
// The pipe is asked to hold this much, so that the owner writes in long runs; a system that
// refuses keeps its default size.
constexpr int kPipeBytes = 1 << 20;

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

// ---- The display -------------------------------------------------------------------------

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
  Holder holder() override;
  void set_bridge_check(BridgeCheck check) override;

 private:
  std::int64_t wait_end() const { return std::min(deadline_, now_milliseconds() + kWaitMilliseconds); }
  wire::Session& session() { return client_.session(); }
  bool read_pipe(int descriptor, TextBuffer* text);
  bool receive_answer(TextBuffer* text);

  WaylandClient client_;
  std::int64_t deadline_ = 0;
  int reading_ = -1;  // the read end of the pipe the owner writes into
  std::size_t pipe_bytes_ = 0;  // what that pipe holds when it is full
  BridgeCheck bridge_check_;
  bool bridge_checked_ = false;
  unsigned char piece_[kPieceBytes];
};

// ---- The clipboard's steps ---------------------------------------------------------------

bool WaylandDisplay::connect(const char* name, EnvironmentLookup environment, std::int64_t deadline) {
  deadline_ = deadline;
  sockaddr_un address;
  if (!compositor_address(name, environment("XDG_RUNTIME_DIR"), &address)) return false;
  bool connected = client_.connect(address, wait_end()) && wire::request_registry(&session()) &&
                   client_.round_trip(wait_end()) && wire::can_read_clipboard(session());
  if (connected) return true;
  // A compositor we cannot read from is left at once, so that the next display can be tried.
  disconnect();
  return false;
}

bool WaylandDisplay::prepare_receiver() {
  if (!client_.healthy() || !wire::request_device(&session())) return false;
  // The compositor tells the clipboard's state as soon as the device exists.
  return client_.round_trip(wait_end()) && !session().finished;
}

bool WaylandDisplay::offers_text() {
  if (session().device == 0 || !client_.take_arrived(wait_end())) return false;
  return !session().finished && session().current.text_types != 0;
}

bool WaylandDisplay::hold_offer() {
  // A newer selection that has come meanwhile takes the place of the one asked about.
  return session().device != 0 && client_.take_arrived(wait_end()) && wire::hold_current(&session());
}

// Reads the owner's bytes into `text` until the owner closes its end, the text is whole, or it
// cannot fit.
bool WaylandDisplay::read_pipe(int descriptor, TextBuffer* text) {
  std::int64_t until = wait_end();
  for (;;) {
    // The text's bytes are read into the staging buffer the text lends out, and go from there
    // into the caller's object; once the text has ended, the room is full or the object has
    // failed, what comes is read into the piece, only to be counted or refused.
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
    Take taken = straight ? keep_received(text, static_cast<std::size_t>(got))
                          : take_bytes(text, piece_, static_cast<std::size_t>(got));
    if (taken == Take::enough) return true;
    if (taken == Take::refused) return false;
    // A compositor's bridge cuts a text short only where it finds the pipe full: until the
    // owner has written a pipe's worth, what came is whole.
    if (!bridge_checked_ && text->seen >= pipe_bytes_) {
      bridge_checked_ = true;
      if (bridge_check_.read_elsewhere != nullptr && bridge_check_.read_elsewhere(bridge_check_.context)) return false;
    }
    until = wait_end();
  }
}

// Asks the held offer's owner for its best text type left and receives the answer into `text`,
// in UTF-8.
bool WaylandDisplay::receive_answer(TextBuffer* text) {
  const char* type = wire::best_text_type(session().held);
  TextEncoding encoding;
  if (type == nullptr || !encoding_of_type(type, std::strlen(type), &encoding)) return false;
  expect_encoding(text, encoding);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  // Only our end is non-blocking: the owner writes as it always does.
  int flags = ::fcntl(ends[0], F_GETFL);
  bool ready = flags >= 0 && ::fcntl(ends[0], F_SETFL, flags | O_NONBLOCK) == 0;
  (void)::fcntl(ends[0], F_SETPIPE_SZ, kPipeBytes);  // a refusal costs only speed
  int pipe_bytes = ::fcntl(ends[0], F_GETPIPE_SZ);
  pipe_bytes_ = pipe_bytes > 0 ? static_cast<std::size_t>(pipe_bytes) : 0;
  bool sent = ready && client_.send_receive(ends[1], wait_end());
  // The compositor has its own copy once the request is sent; ours would hide the owner's end.
  (void)::close(ends[1]);
  reading_ = ends[0];
  // Once the compositor has passed the request on, an offer that is no longer the clipboard's
  // has no owner behind it, and the end of file it gives is no text; nor is a text that the
  // compositor has ended the session over by the time its pipe closed.
  bool received = sent && client_.round_trip(wait_end()) && session().current.id == session().held.id &&
                  read_pipe(reading_, text) && client_.take_arrived(wait_end()) && convert_latin1(text);
  (void)::close(reading_);
  reading_ = -1;
  return received;
}

bool WaylandDisplay::receive_text(TextBuffer& text) {
  if (session().held.id == 0 || !client_.healthy() || session().finished) return false;
  // An owner may close one type's pipe empty while it serves another: the held offer's types
  // are asked for in turn, best first, and an empty text stands only once each has given it.
  for (;;) {
    restart_text(&text);
    if (!receive_answer(&text)) return false;
    session().held.text_types &= session().held.text_types - 1;
    if (text.length != 0 || session().held.text_types == 0) return true;
  }
}

void WaylandDisplay::release_offer() {
  if (reading_ >= 0) {
    (void)::close(reading_);
    reading_ = -1;
  }
  // Sent with the disconnection: nothing waits on the compositor once the text is handed over.
  wire::release_held(&session());
}

void WaylandDisplay::remove_receiver() {
  if (session().device == 0) return;
  (void)wire::request_release(&session());
}

void WaylandDisplay::disconnect() { client_.disconnect(); }

Holder WaylandDisplay::holder() {
  if (session().device == 0 || session().finished || session().failed) return Holder::unknown;
  // The compositor names no program behind an offer: only an empty clipboard is told apart.
  return session().current.id == 0 ? Holder::nobody : Holder::unknown;
}

void WaylandDisplay::set_bridge_check(BridgeCheck check) {
  bridge_check_ = check;
  bridge_checked_ = false;
}

}  // namespace

Display* wayland_display() {
  static WaylandDisplay display;
  return &display;
}

}  // namespace ferrit
