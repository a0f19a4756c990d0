// The server side of stream sockets, for the long-lived servers (POSIX
// only): listening on TCP and Unix-domain sockets, accepting, and the
// connections' own reads and writes. Like the rest of the platform layer,
// every call returns its result with the system's error code and reports
// nothing itself.

#ifndef ZEDVARN_PLATFORM_SERVER_SOCKET_H_
#define ZEDVARN_PLATFORM_SERVER_SOCKET_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/net.h"

namespace zedvarn {

// Listens on `host`:`port` (numeric port; the host a name or an address),
// on the first of its addresses that binds, with the system's largest
// backlog. `*resolverError` is the resolver's code when the name does not
// resolve (see resolverErrorText), else 0.
SocketResult listenOnTcp(const char* host, const char* port,
                         int* resolverError);

// Whether something accepts connections on the Unix socket at `path`.
enum class UnixSocketState {
  kAbsent,  // no file there
  kStale,   // a socket file nobody listens on
  kLive,    // a server listens there
  kOther,   // a file that is no socket, or one that cannot be tried
};
UnixSocketState probeUnixSocket(const char* path);

// Listens on a new Unix socket at `path`, which must not exist, with the
// permission bits `mode` (none but the umask's when `mode` is negative).
SocketResult listenOnUnix(const char* path, int mode);

// The file's identity, so that a server removes at its end only the socket
// it made, not one made there since by another.
struct FileIdentity {
  bool exists;
  uint64_t device;
  uint64_t inode;
};
FileIdentity fileIdentity(const char* path);
bool sameFile(const FileIdentity& left, const FileIdentity& right);

// 0 or the error code.
int removeFile(const char* path);
int changeOwner(const char* path, long user, long group);

// Whether `socket` is a stream socket in the listening state.
bool isListeningSocket(SocketHandle socket);

// The descriptor that systemd passes the first socket in (LISTEN_FDS).
inline constexpr SocketHandle kFirstPassedSocket = 3;

// 0 or the error code.
int setNonBlocking(SocketHandle socket);

// A connection's peer: an IPv4 address as its IPv4-mapped IPv6 form, an
// IPv6 one as it is; none for a Unix socket.
struct PeerAddress {
  bool internet;
  unsigned char ipv6[16];
};

// Accepts one connection without waiting, non-blocking, closed on exec and
// (TCP) without the delay of small segments; kNoSocket with EAGAIN when
// none is waiting.
struct Accepted {
  SocketHandle socket;
  int error;
  PeerAddress peer;
};
Accepted acceptConnection(SocketHandle listener);

// An address of text form ("127.0.0.1", "::1", "::ffff:10.0.0.1") as
// PeerAddress does; false for other text.
bool parsePeerAddress(const char* text, PeerAddress* address);

// The address as text into `text` of `size` bytes: "127.0.0.1" for an
// IPv4-mapped one, "::1", or "local" for a Unix socket's peer.
void formatPeerAddress(const PeerAddress& address, char* text, size_t size);

// Reads what has arrived, without waiting: `value` bytes, 0 at the peer's
// end of writing, -1 with EAGAIN when nothing is there.
NetResult receiveAvailable(SocketHandle socket, void* buffer, size_t size);

// One piece of a gathered send.
struct SendPiece {
  const void* bytes;
  size_t count;
};

// Sends every byte of the pieces (at most kMaxSendPieces), in order,
// waiting while the peer does not read; a peer that went away is an error,
// never a signal.
inline constexpr size_t kMaxSendPieces = 16;
NetResult sendPieces(SocketHandle socket, const SendPiece* pieces,
                     size_t count);

// Waits until `socket` has bytes or its end, at most `timeoutMs` (-1: no
// limit); `value` 1 ready, 0 the time ran out.
NetResult waitReadable(SocketHandle socket, int timeoutMs);

// What the kernel tells of a listening TCP socket's queue: the connections
// waiting in it and its limit; false for other sockets.
bool listenQueueOf(SocketHandle listener, long* length, long* limit);

// A connection's peer, asked of the socket.
PeerAddress peerOf(SocketHandle socket);

// A connected pair of local sockets that keeps each message whole, for
// passing connections between processes.
bool makeChannel(SocketHandle* first, SocketHandle* second, int* error);

// Sends `descriptor` with `count` bytes (1 to kMaxChannelMessage) over
// `channel` as one message; 0 or the error code. The receiver's copy stays
// open when the sender closes its own.
inline constexpr size_t kMaxChannelMessage = 70000;
int sendDescriptor(SocketHandle channel, SocketHandle descriptor,
                   const void* bytes, size_t count);

// One message of `channel`, without waiting: its descriptor (kNoSocket
// when none came with it) and `count` bytes of it in `buffer`; `ended` when
// the other end has closed, `error` EAGAIN when nothing is there.
struct ChannelMessage {
  SocketHandle descriptor;
  size_t count;
  bool ended;
  int error;
};
ChannelMessage receiveDescriptor(SocketHandle channel, void* buffer,
                                 size_t size);

// Waits until one of `count` sockets is readable or has failed, at most
// `timeoutMs` (-1: no limit); `ready[i]` tells which. Returns how many are
// ready, 0 when the time ran out.
int waitForReadable(const SocketHandle* sockets, size_t count, int timeoutMs,
                    bool* ready);

// Ends both directions; a thread blocked on the socket returns.
void shutdownSocket(SocketHandle socket);

// Ends the sending direction only: the peer reads the end after what was
// sent, and may still send.
void shutdownWriting(SocketHandle socket);

// The message of an error code, and of a resolver's.
const char* systemErrorText(int error);
const char* resolverErrorText(int error);

}  // namespace zedvarn

#endif  // ZEDVARN_PLATFORM_SERVER_SOCKET_H_
