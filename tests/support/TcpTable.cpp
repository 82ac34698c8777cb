/*
 * Reads TCP sockets and descriptor links from /proc as text. sockets() lists a namespace's table,
 * while socketInodes() lists what one process holds; matching the inode strings of the two tells
 * which connections are that process's.
 */
#include "TcpTable.hpp"

#include <fstream>
#include <sstream>

#include <dirent.h>
#include <unistd.h>

namespace tcp_table {
namespace {

// "HEX-ADDRESS:HEX-PORT"
std::uint16_t portOf(const std::string &address)
{
    // The part after the colon is hexadecimal: "0100007F:6712" gives port 26386. Without a colon
    // the port is 0.
    const std::size_t colon = address.rfind(':');
    return colon == std::string::npos
               ? 0
               : static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

} // namespace

std::vector<TcpSocket> sockets(const std::string &proc)
{
    std::vector<TcpSocket> found;
    std::ifstream table(proc + "/net/tcp");
    std::string line;
    (void)std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        // sl local remote state tx_queue:rx_queue timer retransmits uid timeout inode ...
        std::istringstream fields(line);
        std::string slot, local, remote, queues, timer, retransmits, uid, timeout;
        TcpSocket s;
        // The columns between are read only to reach the inode; a line too short for that is
        // skipped.
        if (!(fields >> slot >> local >> remote >> s.state >> queues >> timer >> retransmits >> uid >>
              timeout >> s.inode)) {
            continue;
        }
        const std::size_t colon = queues.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        s.localPort = portOf(local);
        s.remotePort = portOf(remote);
        // The transmit count comes first in the column, so "00000000:0000000A" means 10 to receive
        // and none to transmit.
        s.receiveQueue = std::stoull(queues.substr(colon + 1), nullptr, 16);
        s.transmitQueue = std::stoull(queues.substr(0, colon), nullptr, 16);
        found.push_back(s);
    }
    return found;
}

std::set<std::string> socketInodes(pid_t pid)
{
    // Read without throwing: the process may end, and its descriptors close,
    // while they are listed.
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    DIR *dir = ::opendir(fds.c_str());
    if (dir == nullptr) {
        return inodes;
    }
    while (const struct dirent *entry = ::readdir(dir)) {
        char target[256] = {};
        const ssize_t n = ::readlink((fds + entry->d_name).c_str(), target, sizeof target - 1);
        // readlink adds no terminator, so its count sets the length. A failure, as for "." or a
        // descriptor just closed, gives an empty string, which the prefix test rejects before
        // back() is reached.
        const std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (link.rfind("socket:[", 0) == 0 && link.back() == ']') {
            // Drops the 8 characters of the prefix and the closing bracket: "socket:[12345]" has
            // 14 characters, so 5 are kept.
            inodes.insert(link.substr(8, link.size() - 9));
        }
    }
    (void)::closedir(dir);
    return inodes;
}

} // namespace tcp_table
