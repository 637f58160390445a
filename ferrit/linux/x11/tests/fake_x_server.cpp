// An X server that misbehaves on purpose, for ferrit's end-to-end tests. It listens on the
// abstract unix socket of the first free display number from 600 on, writes that number and
// a newline to descriptor 3, and serves every connection as its mode says:
//   fake_x_server silent             accept, read, never answer
//   fake_x_server refuse             refuse the connection with a reason that claims 255 bytes
//                                    and sends 8
//   fake_x_server setup-then-silent  send a sound setup with one screen, then answer nothing
//   fake_x_server vendor-past-end    a setup whose vendor string runs past the bytes sent
//   fake_x_server screens-past-end   a setup that claims 5 screens and sends none
//   fake_x_server depths-past-end    two screens, the first claiming 255 depths of 65535
//                                    visuals each, with one depth's header sent
//   fake_x_server tiny-requests      a sound setup that allows requests of 4 units only, then nothing
//   fake_x_server half-reply         a sound setup, then, to the first InternAtom, a reply that claims
//                                    16 bytes more than its header and sends 4 of them, then nothing
// Clients are taken to send little-endian requests, as every x86 client does.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFirstDisplay = 600;
constexpr int kLastDisplay = 999;
constexpr int kReadyDescriptor = 3;
constexpr int kMostClients = 32;
// A connection setup request: byte order, pad, major, minor, name length, data length, pad.
constexpr std::size_t kSetupRequestBytes = 12;
// The most a request may take, in 4-byte units, as a sound setup states it.
constexpr std::uint16_t kSoundRequestUnits = 0xFFFF;
// The request whose reply the half-reply server cuts off.
constexpr unsigned char kInternAtom = 16;
// A request's fixed part: opcode, a byte, its length in 4-byte units.
constexpr std::size_t kRequestHeaderBytes = 4;

using Bytes = std::vector<unsigned char>;

void put16(Bytes* bytes, std::uint32_t value) {
  bytes->push_back(static_cast<unsigned char>(value));
  bytes->push_back(static_cast<unsigned char>(value >> 8));
}

void put32(Bytes* bytes, std::uint32_t value) {
  put16(bytes, value & 0xFFFF);
  put16(bytes, value >> 16);
}

void put8(Bytes* bytes, std::uint32_t value) { bytes->push_back(static_cast<unsigned char>(value)); }

void pad4(Bytes* bytes) {
  while (bytes->size() % 4 != 0) bytes->push_back(0);
}

// The fixed part of a successful setup, without its first 8 bytes; the caller adds the rest.
Bytes setup_fixed(std::uint16_t vendor_length, std::uint8_t screens, std::uint8_t formats,
                  std::uint16_t request_units = kSoundRequestUnits) {
  Bytes body;
  put32(&body, 1);           // release
  put32(&body, 0x00200000);  // resource id base
  put32(&body, 0x001FFFFF);  // resource id mask
  put32(&body, 256);         // motion buffer size
  put16(&body, vendor_length);
  put16(&body, request_units);  // maximum request length
  put8(&body, screens);
  put8(&body, formats);
  put8(&body, 0);   // image byte order: LSB first
  put8(&body, 0);   // bitmap bit order
  put8(&body, 32);  // scanline unit
  put8(&body, 32);  // scanline pad
  put8(&body, 8);   // min keycode
  put8(&body, 255); // max keycode
  put32(&body, 0);  // pad
  return body;
}

void add_screen(Bytes* body, std::uint8_t depths) {
  put32(body, 0x000001E1);  // root
  put32(body, 0x00000020);  // default colormap
  put32(body, 0x00FFFFFF);  // white pixel
  put32(body, 0);           // black pixel
  put32(body, 0);           // current input masks
  put16(body, 320);
  put16(body, 240);
  put16(body, 85);
  put16(body, 64);
  put16(body, 1);  // min installed maps
  put16(body, 1);  // max installed maps
  put32(body, 0x00000021);  // root visual
  put8(body, 0);   // backing stores
  put8(body, 0);   // save unders
  put8(body, 24);  // root depth
  put8(body, depths);
}

void add_depth(Bytes* body, std::uint16_t visuals) {
  put8(body, 24);
  put8(body, 0);
  put16(body, visuals);
  put32(body, 0);
}

void add_visual(Bytes* body) {
  put32(body, 0x00000021);
  put8(body, 4);   // TrueColor
  put8(body, 8);   // bits per RGB value
  put16(body, 256);
  put32(body, 0x00FF0000);
  put32(body, 0x0000FF00);
  put32(body, 0x000000FF);
  put32(body, 0);
}

// The whole answer: status, the length of what follows in 4-byte units, then `body`.
Bytes answer(std::uint8_t status, std::uint8_t reason_length, const Bytes& body) {
  Bytes reply;
  put8(&reply, status);
  put8(&reply, reason_length);
  put16(&reply, 11);
  put16(&reply, 0);
  put16(&reply, static_cast<std::uint32_t>(body.size() / 4));
  reply.insert(reply.end(), body.begin(), body.end());
  return reply;
}

// What the server answers a setup request with in `mode`; empty for no answer.
Bytes setup_answer(std::string_view mode) {
  if (mode == "refuse") {
    // The reason claims far more than is sent: a client that trusts it reads past the reply.
    Bytes reason = {'n', 'o', ' ', 'w', 'a', 'y', '!', '\n'};
    return answer(0, 255, reason);
  }
  if (mode == "setup-then-silent" || mode == "tiny-requests" || mode == "half-reply") {
    Bytes body = setup_fixed(4, 1, 1, mode == "tiny-requests" ? 4 : kSoundRequestUnits);
    body.insert(body.end(), {'F', 'a', 'k', 'e'});
    put8(&body, 24);
    put8(&body, 32);
    put8(&body, 32);
    body.insert(body.end(), 5, 0);
    add_screen(&body, 1);
    add_depth(&body, 1);
    add_visual(&body);
    return answer(1, 0, body);
  }
  if (mode == "vendor-past-end") {
    Bytes body = setup_fixed(0xFFFF, 1, 0);
    body.insert(body.end(), {'F', 'a', 'k', 'e'});
    return answer(1, 0, body);
  }
  if (mode == "screens-past-end") {
    Bytes body = setup_fixed(4, 5, 0);
    body.insert(body.end(), {'F', 'a', 'k', 'e'});
    return answer(1, 0, body);
  }
  if (mode == "depths-past-end") {
    Bytes body = setup_fixed(4, 2, 0);
    body.insert(body.end(), {'F', 'a', 'k', 'e'});
    add_screen(&body, 255);
    add_depth(&body, 0xFFFF);
    pad4(&body);
    return answer(1, 0, body);
  }
  return {};
}

bool send_all(int descriptor, const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t result = ::send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return false;
    sent += static_cast<std::size_t>(result);
  }
  return true;
}

struct Client {
  int descriptor = -1;
  Bytes received;
  bool answered = false;
  // After the setup: the requests read so far, and whether the half reply has gone out.
  Bytes requests;
  std::uint32_t sequence = 0;
  bool cut_off = false;
};

// Reads the requests that have arrived whole and answers the first InternAtom with the first
// bytes of a reply that claims more.
void serve_half_reply(Client* client) {
  std::size_t at = 0;
  while (!client->cut_off && client->requests.size() - at >= kRequestHeaderBytes) {
    std::size_t units = client->requests[at + 2] | (client->requests[at + 3] << 8);
    if (units == 0 || client->requests.size() - at < units * 4) break;
    ++client->sequence;
    if (client->requests[at] == kInternAtom) {
      Bytes reply;
      put8(&reply, 1);  // a reply
      put8(&reply, 0);
      put16(&reply, client->sequence);
      put32(&reply, 4);  // 16 bytes after the header
      put32(&reply, 0x100);  // the atom
      reply.resize(32 + 4, 0);
      (void)send_all(client->descriptor, reply);
      client->cut_off = true;
    }
    at += units * 4;
  }
  client->requests.erase(client->requests.begin(), client->requests.begin() + static_cast<std::ptrdiff_t>(at));
}

// The bytes a whole setup request takes, once its fixed part has arrived.
std::size_t setup_request_length(const Bytes& received) {
  std::size_t name = received[6] | (received[7] << 8);
  std::size_t data = received[8] | (received[9] << 8);
  return kSetupRequestBytes + (name + 3) / 4 * 4 + (data + 3) / 4 * 4;
}

int listen_on_free_display(int* number) {
  for (int display = kFirstDisplay; display <= kLastDisplay; ++display) {
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string name = "/tmp/.X11-unix/X" + std::to_string(display);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(listener, 16) == 0) {
      *number = display;
      return listener;
    }
    ::close(listener);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string_view mode = argv[1];
  int number = 0;
  int listener = listen_on_free_display(&number);
  if (listener < 0) return 3;
  std::string ready = std::to_string(number) + "\n";
  if (::write(kReadyDescriptor, ready.data(), ready.size()) != static_cast<ssize_t>(ready.size())) return 4;
  ::close(kReadyDescriptor);

  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> watched = {{listener, POLLIN, 0}};
    for (const Client& client : clients) watched.push_back({client.descriptor, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 5;
    }
    for (std::size_t index = clients.size(); index > 0; --index) {
      if (watched[index].revents == 0) continue;
      Client& client = clients[index - 1];
      unsigned char buffer[4096];
      ssize_t got = ::recv(client.descriptor, buffer, sizeof buffer, 0);
      if (got <= 0) {
        ::close(client.descriptor);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(index - 1));
        continue;
      }
      if (client.answered) {
        // Requests are read and dropped, except by the half-reply server.
        if (mode == "half-reply") {
          client.requests.insert(client.requests.end(), buffer, buffer + got);
          serve_half_reply(&client);
        }
        continue;
      }
      client.received.insert(client.received.end(), buffer, buffer + got);
      if (client.received.size() < kSetupRequestBytes || client.received.size() < setup_request_length(client.received)) {
        continue;
      }
      client.answered = true;
      Bytes reply = setup_answer(mode);
      if (!reply.empty()) (void)send_all(client.descriptor, reply);
    }
    if ((watched[0].revents & POLLIN) != 0) {
      int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0 && static_cast<int>(clients.size()) < kMostClients) {
        Client client;
        client.descriptor = accepted;
        clients.push_back(client);
      } else if (accepted >= 0) {
        ::close(accepted);
      }
    }
  }
}
