/*
 * Makes one sendmsg call that carries a byte buffer and, when `passed` is not negative, a
 * descriptor beside it as SCM_RIGHTS ancillary data.
 */
#include "passing.h"

#include <cstring>
#include <sys/socket.h>

namespace testsupport {

ssize_t send_with_descriptor(int socket, const void* bytes, std::size_t length, int passed, int flags) {
  iovec data{const_cast<void*>(bytes), length};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  // Aligned as a cmsghdr because CMSG_FIRSTHDR gives a pointer into this buffer.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  if (passed >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &passed, sizeof passed);
  }
  return ::sendmsg(socket, &message, flags);
}

}  // namespace testsupport
