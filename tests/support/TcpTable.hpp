// The kernel's table of TCP sockets, as /proc shows it for one network
// namespace; shared by the tests and the benchmark, which look at listen
// queues, unread bytes and the ports of other processes' connections.
#pragma once

#include <cstdint>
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

// The IPv4 TCP sockets of the network namespace that `proc` (a /proc/<pid>
// directory, or /proc/self) belongs to.
std::vector<TcpSocket> sockets(const std::string &proc = "/proc/self");

// The inodes of the sockets among a process's open descriptors.
std::set<std::string> socketInodes(pid_t pid);

} // namespace tcp_table
