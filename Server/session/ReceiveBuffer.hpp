// A serving socket's receive buffer. Console lines and metadata come a few
// hundred bytes at a time and are read at once, so they need little room;
// but a client may go on sending while the serving process does not read
// (it waits for a reply to be taken), and the kernel's autotuning then
// grows that socket's buffer to megabytes of small, mostly empty packets.
// So the buffer is fixed small, which turns the autotuning off for the
// socket; only the data of an upload, which the process reads as fast as it
// comes, gets the kernel's autotuning back, and the window a fast upload
// needs.
#pragma once

namespace server {

// The kernel doubles the value asked for: 64 KiB in all.
inline constexpr int kSmallReceiveBuffer = 32 * 1024;

// Fixes the receive buffer small; a socket that refuses it is served as
// before. Only on a connection: on a listening socket it would also fix
// the window scale of every connection accepted from it (at the
// handshake), so that no window could ever be opened wide, and a
// connection queued before it was set would not have it.
void keepReceiveSmall(int sock);

// For an upload's data: a larger buffer, which the kernel then sizes
// again by itself (where it cannot, the larger one stays), until
// keepReceiveSmall.
void openReceiveForData(int sock);

} // namespace server
