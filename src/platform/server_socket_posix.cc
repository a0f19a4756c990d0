// Listening sockets and connections over the POSIX socket calls.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/server_socket.h"

namespace zedvarn {
namespace {

// A Unix socket address for `path`; false when the path does not fit.
bool unixAddress(const char* path, sockaddr_un* address, socklen_t* size) {
  size_t length = strlen(path);
  memset(address, 0, sizeof *address);
  // The terminating null must fit as well, so Linux's 108-byte sun_path takes up to 107
  // characters. An empty path is refused because Linux would not read it as a file name.
  if (length == 0 || length >= sizeof address->sun_path) {
    return false;
  }
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path, path, length + 1);
  *size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
  return true;
}

void peerOf(const sockaddr_storage& address, PeerAddress* peer) {
  memset(peer, 0, sizeof *peer);
  if (address.ss_family == AF_INET) {
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&address);
    peer->internet = true;
    peer->ipv6[10] = 0xff;
    peer->ipv6[11] = 0xff;
    memcpy(peer->ipv6 + 12, &ipv4->sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(&address);
    peer->internet = true;
    memcpy(peer->ipv6, &ipv6->sin6_addr, 16);
  }
}

}  // namespace

SocketResult listenOnTcp(const char* host, const char* port,
                         int* resolverError) {
  *resolverError = 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE acts together with the null host passed below for an empty `host`: the resolver
  // then gives the wildcard addresses, so the server listens on every interface.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  int resolved =
      getaddrinfo(host[0] != '\0' ? host : nullptr, port, &hints, &addresses);
  if (resolved != 0) {
    *resolverError = resolved;
    // The system error stays 0 here, so a caller has to look at `*resolverError` to see why there
    // is no socket.
    return {kNoSocket, 0};
  }
  int lastError = EADDRNOTAVAIL;
  for (addrinfo* address = addresses; address != nullptr;
       address = address->ai_next) {
    int candidate =
        socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, 0);
    if (candidate < 0) {
      lastError = errno;
      continue;
    }
    int on = 1;
    // This lets a restarted server bind its port while connections of the previous run are still
    // in TIME_WAIT.
    setsockopt(candidate, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(candidate, address->ai_addr, address->ai_addrlen) == 0 &&
        listen(candidate, SOMAXCONN) == 0) {
      freeaddrinfo(addresses);
      return {candidate, 0};
    }
    // errno is saved before close, which may overwrite it. If no address works, the last one's
    // error is reported.
    lastError = errno;
    close(candidate);
  }
  freeaddrinfo(addresses);
  return {kNoSocket, lastError};
}

UnixSocketState probeUnixSocket(const char* path) {
  struct stat status;
  // lstat does not follow links, so a symbolic link to a socket counts as kOther.
  if (lstat(path, &status) != 0) {
    return errno == ENOENT ? UnixSocketState::kAbsent : UnixSocketState::kOther;
  }
  if (!S_ISSOCK(status.st_mode)) {
    return UnixSocketState::kOther;
  }
  sockaddr_un address;
  socklen_t size = 0;
  if (!unixAddress(path, &address, &size)) {
    return UnixSocketState::kOther;
  }
  // Non-blocking, so that connecting to a server whose queue is full returns EAGAIN at once
  // instead of hanging the probe.
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) {
    return UnixSocketState::kOther;
  }
  int connected = connect(probe, reinterpret_cast<sockaddr*>(&address), size);
  int error = connected == 0 ? 0 : errno;
  close(probe);
  // A full queue (EAGAIN) is a live server too.
  if (connected == 0 || error == EAGAIN || error == EINPROGRESS) {
    return UnixSocketState::kLive;
  }
  // A refused connection shows that the file has no listener. Other errors, such as a lack of
  // permission, prove nothing about that and give kOther.
  return error == ECONNREFUSED ? UnixSocketState::kStale
                               : UnixSocketState::kOther;
}

SocketResult listenOnUnix(const char* path, int mode) {
  sockaddr_un address;
  socklen_t size = 0;
  if (!unixAddress(path, &address, &size)) {
    return {kNoSocket, ENAMETOOLONG};
  }
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    return {kNoSocket, errno};
  }
  // bind creates the file and fails with EADDRINUSE if one is there. This path therefore leaves
  // the file alone, as it belongs to someone else.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    int error = errno;
    close(listener);
    return {kNoSocket, error};
  }
  // The mode is set before the first connection can be accepted.
  if ((mode >= 0 && chmod(path, static_cast<mode_t>(mode)) != 0) ||
      listen(listener, SOMAXCONN) != 0) {
    // From here on the file is the one bind made, so a failure removes it along with the socket.
    // errno is kept first because both cleanup calls can change it.
    int error = errno;
    close(listener);
    unlink(path);
    return {kNoSocket, error};
  }
  return {listener, 0};
}

// Uses lstat, so a symbolic link is identified as itself and not by its target. Any failure, not
// just a missing file, gives `exists` false.
FileIdentity fileIdentity(const char* path) {
  struct stat status;
  if (lstat(path, &status) != 0) {
    return {false, 0, 0};
  }
  return {true, static_cast<uint64_t>(status.st_dev),
          static_cast<uint64_t>(status.st_ino)};
}

// An inode number is unique only within its device, so both are compared. Two absent files do not
// count as the same.
bool sameFile(const FileIdentity& left, const FileIdentity& right) {
  return left.exists && right.exists && left.device == right.device &&
         left.inode == right.inode;
}

int removeFile(const char* path) { return unlink(path) == 0 ? 0 : errno; }

// Acts on a symbolic link itself, not its target. An id of -1 leaves that owner or group as it is.
int changeOwner(const char* path, long user, long group) {
  return lchown(path, static_cast<uid_t>(user), static_cast<gid_t>(group)) == 0
             ? 0
             : errno;
}

bool isListeningSocket(SocketHandle socket) {
  int accepting = 0;
  socklen_t length = sizeof accepting;
  // A descriptor that is closed or is no socket makes getsockopt fail, which gives false.
  return getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ACCEPTCONN,
                    &accepting, &length) == 0 &&
         accepting != 0;
}

int setNonBlocking(SocketHandle socket) {
  int handle = static_cast<int>(socket);
  // The present flags are read first and kept, since F_SETFL replaces the whole set.
  int flags = fcntl(handle, F_GETFL);
  if (flags < 0 || fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0) {
    return errno;
  }
  return 0;
}

Accepted acceptConnection(SocketHandle listener) {
  Accepted accepted{kNoSocket, 0, {}};
  sockaddr_storage address{};
  for (;;) {
    // accept4 overwrites the size with the length of the address it stored, so it is set anew for
    // each try.
    socklen_t size = sizeof address;
    // The flags apply to the new connection alone. The listener must itself be non-blocking, see
    // setNonBlocking, or this call waits when the queue is empty.
    int connection = accept4(static_cast<int>(listener),
                             reinterpret_cast<sockaddr*>(&address), &size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection >= 0) {
      accepted.socket = connection;
      peerOf(address, &accepted.peer);
      // An answer's records go out as they are written: a small one held
      // back for the peer's acknowledgement of the one before would wait
      // for its delayed acknowledgement.
      if (accepted.peer.internet) {
        int on = 1;
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      }
      return accepted;
    }
    // ECONNABORTED means that a queued peer left before it was accepted. That concerns one
    // connection, so the loop moves on to the next.
    if (errno == EINTR || errno == ECONNABORTED) {
      continue;
    }
    // After an error such as EMFILE the connection stays queued and the listener stays readable,
    // so a caller that retries at once would spin.
    accepted.error = errno == EWOULDBLOCK ? EAGAIN : errno;
    return accepted;
  }
}

bool parsePeerAddress(const char* text, PeerAddress* address) {
  memset(address, 0, sizeof *address);
  in_addr ipv4;
  if (inet_pton(AF_INET, text, &ipv4) == 1) {
    address->internet = true;
    address->ipv6[10] = 0xff;
    address->ipv6[11] = 0xff;
    memcpy(address->ipv6 + 12, &ipv4, 4);
    return true;
  }
  in6_addr ipv6;
  if (inet_pton(AF_INET6, text, &ipv6) == 1) {
    address->internet = true;
    memcpy(address->ipv6, &ipv6, 16);
    return true;
  }
  return false;
}

// `text` should have room for INET6_ADDRSTRLEN (46) bytes; inet_ntop fails when the address does
// not fit, and its result is not checked.
void formatPeerAddress(const PeerAddress& address, char* text, size_t size) {
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0,    0,
                                                      0, 0, 0, 0, 0xff, 0xff};
  if (!address.internet) {
    snprintf(text, size, "local");
  } else if (memcmp(address.ipv6, kMappedPrefix, 12) == 0) {
    inet_ntop(AF_INET, address.ipv6 + 12, text, static_cast<socklen_t>(size));
  } else {
    inet_ntop(AF_INET6, address.ipv6, text, static_cast<socklen_t>(size));
  }
}

NetResult receiveAvailable(SocketHandle socket, void* buffer, size_t size) {
  for (;;) {
    ssize_t received =
        recv(static_cast<int>(socket), buffer, size, MSG_DONTWAIT);
    if (received >= 0) {
      return {static_cast<long>(received), 0};
    }
    if (errno == EINTR) {
      continue;
    }
    return {-1, errno == EWOULDBLOCK ? EAGAIN : errno};
  }
}

// On failure the result does not say how many bytes had gone out, so the stream cannot be resumed
// at a known place.
NetResult sendPieces(SocketHandle socket, const SendPiece* pieces,
                     size_t count) {
  iovec vector[kMaxSendPieces];
  size_t used = 0;
  long total = 0;
  for (size_t i = 0; i < count && used < kMaxSendPieces; ++i) {
    // Empty pieces take up no slot in the vector. If nothing is left to send, the loop below is
    // skipped and the result is 0.
    if (pieces[i].count == 0) {
      continue;
    }
    vector[used].iov_base = const_cast<void*>(pieces[i].bytes);
    vector[used].iov_len = pieces[i].count;
    total += static_cast<long>(pieces[i].count);
    ++used;
  }
  iovec* next = vector;
  int handle = static_cast<int>(socket);
  while (used > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = used;
    ssize_t sent = sendmsg(handle, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd writable{handle, POLLOUT, 0};
        // Waits without a time limit. A hang-up or an error also ends the poll, and the next
        // sendmsg then reports it.
        while (poll(&writable, 1, -1) < 0 && errno == EINTR) {
        }
        continue;
      }
      return {-1, errno};
    }
    size_t left = static_cast<size_t>(sent);
    // Drops the pieces that went out whole, then trims the one cut in the middle. With pieces of
    // 100 and 50 bytes and 120 sent, the first is dropped, 20 are left over, and the second
    // continues at offset 20 with 30 bytes.
    while (used > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --used;
    }
    if (used > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return {total, 0};
}

NetResult waitReadable(SocketHandle socket, int timeoutMs) {
  // POLLRDHUP wakes the wait when the peer ends its sending. Errors and hang-ups count as ready
  // too, and the following read tells which it was.
  pollfd readable{static_cast<int>(socket), POLLIN | POLLRDHUP, 0};
  for (;;) {
    int ready = poll(&readable, 1, timeoutMs);
    if (ready >= 0) {
      return {ready, 0};
    }
    if (errno != EINTR) {
      return {-1, errno};
    }
  }
}

bool listenQueueOf(SocketHandle listener, long* length, long* limit) {
  tcp_info information{};
  socklen_t size = sizeof information;
  if (getsockopt(static_cast<int>(listener), IPPROTO_TCP, TCP_INFO,
                 &information, &size) != 0 ||
      information.tcpi_state != TCP_LISTEN) {
    return false;
  }
  // Of a listening socket, Linux reports the queue in these two fields.
  *length = static_cast<long>(information.tcpi_unacked);
  *limit = static_cast<long>(information.tcpi_sacked);
  return true;
}

int waitForReadable(const SocketHandle* sockets, size_t count, int timeoutMs,
                    bool* ready) {
  pollfd few[16];
  // Up to 16 sockets are served from the stack; a larger set is allocated and freed again before
  // returning.
  pollfd* waits = count <= 16 ? few : new pollfd[count];
  for (size_t i = 0; i < count; ++i) {
    waits[i] = {static_cast<int>(sockets[i]), POLLIN, 0};
    ready[i] = false;
  }
  int found;
  do {
    found = poll(waits, count, timeoutMs);
  } while (found < 0 && errno == EINTR);
  for (size_t i = 0; i < count && found > 0; ++i) {
    // Any event counts, so a socket that failed or hung up is marked ready as well. After a
    // timeout or a failed poll the loop is skipped and the entries stay false.
    ready[i] = waits[i].revents != 0;
  }
  if (waits != few) {
    delete[] waits;
  }
  return found < 0 ? 0 : found;
}

PeerAddress peerOf(SocketHandle socket) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  PeerAddress peer{};
  // If the peer cannot be asked, for example because it has already disconnected, the result is
  // the same as for a Unix socket: no internet address.
  if (getpeername(static_cast<int>(socket),
                  reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    peerOf(address, &peer);
  }
  return peer;
}

bool makeChannel(SocketHandle* first, SocketHandle* second, int* error) {
  int pair[2];
  // SOCK_SEQPACKET keeps message boundaries as datagrams do, but is connected, so the closing of
  // one end can be read at the other.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    *error = errno;
    return false;
  }
  *first = pair[0];
  *second = pair[1];
  return true;
}

int sendDescriptor(SocketHandle channel, SocketHandle descriptor,
                   const void* bytes, size_t count) {
  iovec piece{const_cast<void*>(bytes), count};
  // The control buffer needs the alignment of cmsghdr, as the header is written straight into it.
  // CMSG_SPACE includes the trailing padding; CMSG_LEN below does not.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  int passed = static_cast<int>(descriptor);
  // The kernel gives the receiver a duplicate, so the sender still owns `descriptor` and has to
  // close it.
  memcpy(CMSG_DATA(header), &passed, sizeof passed);
  for (;;) {
    if (sendmsg(static_cast<int>(channel), &message, MSG_NOSIGNAL) >= 0) {
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd writable{static_cast<int>(channel), POLLOUT, 0};
      // A full channel is given up to one second to drain before each retry. If it does not,
      // EAGAIN is returned and nothing of this message was sent.
      if (poll(&writable, 1, 1000) > 0) {
        continue;
      }
      return EAGAIN;
    }
    return errno;
  }
}

ChannelMessage receiveDescriptor(SocketHandle channel, void* buffer,
                                 size_t size) {
  iovec piece{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t received;
  do {
    // MSG_CMSG_CLOEXEC sets close-on-exec as the descriptor arrives, leaving no gap in which
    // another thread's exec could inherit it.
    received = recvmsg(static_cast<int>(channel), &message,
                       MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  ChannelMessage result{kNoSocket, 0, false, 0};
  if (received < 0) {
    result.error = errno == EWOULDBLOCK ? EAGAIN : errno;
    return result;
  }
  // Zero bytes are taken as the other end's closing, which is why sendDescriptor has to send at
  // least one byte.
  if (received == 0) {
    result.ended = true;
    return result;
  }
  // The buffer should hold kMaxChannelMessage bytes: whatever of a message does not fit is
  // discarded, not kept for the next call.
  result.count = static_cast<size_t>(received);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      int passed;
      memcpy(&passed, CMSG_DATA(header), sizeof passed);
      // The received descriptor now belongs to this process, and the caller has to close it.
      result.descriptor = passed;
    }
  }
  return result;
}

// The descriptor itself stays open, so its number is not reused while another thread may still be
// using it; closing it is a separate step.
void shutdownSocket(SocketHandle socket) {
  shutdown(static_cast<int>(socket), SHUT_RDWR);
}

void shutdownWriting(SocketHandle socket) {
  shutdown(static_cast<int>(socket), SHUT_WR);
}

const char* systemErrorText(int error) { return strerror(error); }

// Resolver codes are a separate set from errno values, so `*resolverError` of listenOnTcp goes
// here and not to systemErrorText.
const char* resolverErrorText(int error) { return gai_strerror(error); }

}  // namespace zedvarn
