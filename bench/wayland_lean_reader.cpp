// The least a static Wayland reader can wait, for the Wayland benchmark: ferrit's steps as a
// caller sees them (the handoff argument, the text and its NUL in the caller's memfd, the length
// word), done with nothing checked, bounded or given back. It speaks the wire itself, as ferrit
// does: connect, the registry and one round trip, the seat and the wlr data-control manager bound
// with the device asked for and one round trip, then the clipboard's offer asked for
// text/plain;charset=utf-8 into a 1 MiB pipe, copied 256 KiB at a time with read and pwrite.
// Linked statically, as ferrit is, so that the two start alike.
//
// usage: wayland_lean_reader HANDOFF   (WAYLAND_DISPLAY and XDG_RUNTIME_DIR name the compositor)
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kPipeBytes = 1 << 20;
constexpr std::size_t kPieceBytes = 256 << 10;
alignas(64) unsigned char g_piece[kPieceBytes];
unsigned char g_in[65536];
std::size_t g_in_length = 0;
unsigned char g_out[512];
std::size_t g_out_length = 0;

// Our ids, in the order they are made.
constexpr std::uint32_t kDisplay = 1, kRegistry = 2, kFirstSync = 3, kSeat = 4, kManager = 5, kDevice = 6,
                        kSecondSync = 7;

struct State {
  std::uint32_t seat_name = 0;
  std::uint32_t manager_name = 0;
  std::uint32_t offer = 0;  // the latest data_offer's id
  std::uint32_t selection = 0;
  bool done = false;
};

void put_word(std::uint32_t word) {
  std::memcpy(g_out + g_out_length, &word, 4);
  g_out_length += 4;
}
void begin(std::uint32_t object, std::uint32_t opcode) {
  put_word(object);
  put_word(opcode);
}
void put_string(const char* text) {
  std::uint32_t size = static_cast<std::uint32_t>(std::strlen(text) + 1);
  put_word(size);
  std::memset(g_out + g_out_length, 0, (size + 3) & ~3u);
  std::memcpy(g_out + g_out_length, text, size);
  g_out_length += (size + 3) & ~3u;
}
// Fills in the size of the message that began at `start`.
void end(std::size_t start) {
  std::uint32_t word;
  std::memcpy(&word, g_out + start + 4, 4);
  word |= static_cast<std::uint32_t>(g_out_length - start) << 16;
  std::memcpy(g_out + start + 4, &word, 4);
}

bool flush(int socket, int passed) {
  iovec bytes{g_out, g_out_length};
  msghdr message{};
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  if (passed >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
  }
  bool sent = ::sendmsg(socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(g_out_length);
  g_out_length = 0;
  return sent;
}

std::uint32_t word_at(const unsigned char* at) {
  std::uint32_t word;
  std::memcpy(&word, at, 4);
  return word;
}

void take(State* state, std::uint32_t sync, std::uint32_t object, std::uint32_t opcode, const unsigned char* body) {
  if (object == kRegistry && opcode == 0) {
    const char* interface = reinterpret_cast<const char*>(body + 8);
    if (std::strcmp(interface, "wl_seat") == 0 && state->seat_name == 0) state->seat_name = word_at(body);
    if (std::strcmp(interface, "zwlr_data_control_manager_v1") == 0) state->manager_name = word_at(body);
  } else if (object == kDevice && opcode == 0) {
    state->offer = word_at(body);
  } else if (object == kDevice && opcode == 1) {
    state->selection = word_at(body);
  } else if (object == sync) {
    state->done = true;
  }
}

// Takes events until the callback `sync` is done.
bool until_done(int socket, State* state, std::uint32_t sync) {
  state->done = false;
  while (!state->done) {
    ssize_t got = ::recv(socket, g_in + g_in_length, sizeof g_in - g_in_length, 0);
    if (got <= 0) return false;
    g_in_length += static_cast<std::size_t>(got);
    std::size_t at = 0;
    while (g_in_length - at >= 8) {
      std::uint32_t size = word_at(g_in + at + 4) >> 16;
      if (size < 8 || g_in_length - at < size) break;
      take(state, sync, word_at(g_in + at), word_at(g_in + at + 4) & 0xFFFF, g_in + at + 8);
      at += size;
    }
    std::memmove(g_in, g_in + at, g_in_length - at);
    g_in_length -= at;
  }
  return true;
}

void bind(std::uint32_t name, const char* interface, std::uint32_t id) {
  std::size_t start = g_out_length;
  begin(kRegistry, 0);
  put_word(name);
  put_string(interface);
  put_word(1);
  put_word(id);
  end(start);
}

}  // namespace

int main(int count, char** vector) {
  unsigned fields[4];
  if (count != 2 || std::sscanf(vector[1], "%u;%u;%u;%u", &fields[0], &fields[1], &fields[2], &fields[3]) != 4) return 2;
  int shared = static_cast<int>(fields[0] | fields[1] << 16);
  int reply = static_cast<int>(fields[2] | fields[3] << 16);
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (display == nullptr || runtime == nullptr) return 3;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", runtime, display);
  int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0 || ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;

  State state;
  std::size_t start = g_out_length;
  begin(kDisplay, 1);
  put_word(kRegistry);
  end(start);
  start = g_out_length;
  begin(kDisplay, 0);
  put_word(kFirstSync);
  end(start);
  if (!flush(socket, -1) || !until_done(socket, &state, kFirstSync)) return 4;
  if (state.seat_name == 0 || state.manager_name == 0) return 4;
  bind(state.seat_name, "wl_seat", kSeat);
  bind(state.manager_name, "zwlr_data_control_manager_v1", kManager);
  start = g_out_length;
  begin(kManager, 1);
  put_word(kDevice);
  put_word(kSeat);
  end(start);
  start = g_out_length;
  begin(kDisplay, 0);
  put_word(kSecondSync);
  end(start);
  if (!flush(socket, -1) || !until_done(socket, &state, kSecondSync) || state.selection == 0) return 5;

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return 6;
  (void)::fcntl(ends[0], F_SETPIPE_SZ, kPipeBytes);
  start = g_out_length;
  begin(state.selection, 0);
  put_string("text/plain;charset=utf-8");
  end(start);
  if (!flush(socket, ends[1])) return 7;
  ::close(ends[1]);
  off_t at = 0;
  for (;;) {
    ssize_t got = ::read(ends[0], g_piece, sizeof g_piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 9;
    if (got == 0) break;
    if (::pwrite(shared, g_piece, static_cast<std::size_t>(got), at) != got) return 10;
    at += got;
  }
  static const unsigned char kNul = 0;
  if (::pwrite(shared, &kNul, 1, at) != 1) return 10;
  std::uint32_t length = static_cast<std::uint32_t>(at + 1);
  if (::write(reply, &length, sizeof length) != sizeof length) return 11;
  ::close(ends[0]);
  ::close(socket);
  return 0;
}
