#include "session/ReceiveBuffer.hpp"

#include <sys/socket.h>

namespace server {
namespace {

// Since Linux 5.14: which of the two buffers the owner has fixed.
#ifndef SO_BUF_LOCK
constexpr int SO_BUF_LOCK = 72;
#endif
#ifndef SOCK_SNDBUF_LOCK
constexpr int SOCK_SNDBUF_LOCK = 1;
#endif

// Where an upload's data starts: the window opens at once to more than a
// loopback or LAN upload needs at its start, and the kernel's autotuning
// takes it on from there (a larger fixed buffer is slower: the data waits
// longer in it, out of the cache). Where the lock cannot be lifted it stays
// at this, or at the kernel's rmem_max.
constexpr int kDataReceiveBuffer = 256 * 1024;

} // namespace

void keepReceiveSmall(int sock)
{
    const int size = kSmallReceiveBuffer;
    (void)::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void openReceiveForData(int sock)
{
    // Larger first, which also widens the window the kernel may offer;
    // then the lock on the receive buffer is lifted, while the send
    // buffer's stays (session/ReplyPace.hpp).
    const int size = kDataReceiveBuffer;
    (void)::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const int locks = SOCK_SNDBUF_LOCK;
    (void)::setsockopt(sock, SOL_SOCKET, SO_BUF_LOCK, &locks, sizeof locks);
}

} // namespace server
