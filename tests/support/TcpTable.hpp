// The kernel's table of TCP sockets, as /proc shows it for one network
// namespace; shared by the tests and the benchmark, which look at listen
// queues, unread bytes and the ports of other processes' connections.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tcp_table {

// Socket states as the table writes them.
inline constexpr const char *kEstablished = "01";
inline constexpr const char *kTimeWait = "06";
inline constexpr const char *kListen = "0A";

struct TcpSocket {
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    std::string state;
    // Bytes its owner has not read yet; for a listener, the connections
    // waiting to be accepted.
    std::uint64_t receiveQueue = 0;
    // Bytes sent that the peer has not acknowledged yet.
    std::uint64_t transmitQueue = 0;
    std::string inode;
};

// The TCP sockets, IPv4 and IPv6, of the network namespace that `proc` (a /proc/<pid>
// directory, or /proc/self) belongs to.
std::vector<TcpSocket> sockets(const std::string &proc = "/proc/self");

// The inodes of the sockets among a process's open descriptors.
std::set<std::string> socketInodes(pid_t pid);

// What the kernel holds for one TCP socket, as its socket diagnostics tell
// it (ss -tm shows the same).
struct SocketMemory {
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    std::string remoteAddress; // as inet_ntop writes it; IPv4 in dotted form
    std::uint32_t receiveMemory = 0; // taken by what it has received and not read
    std::uint32_t receiveBuffer = 0; // the most it may take
    std::uint32_t sendBuffer = 0;
    std::uint32_t unsent = 0; // written by its owner, not yet sent
    // What the peer's last window lets it send, where the kernel tells it.
    std::optional<std::uint32_t> peerWindow;
};

// Every established TCP socket of the caller's network namespace with
// local port `localPort`; empty (with errno) when the kernel cannot be asked.
std::vector<SocketMemory> socketMemory(std::uint16_t localPort);

} // namespace tcp_table
