#include "TcpTable.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
    // IPv4 and IPv6 sockets; an IPv6 socket that takes IPv4 connections
    // lists them in the second table.
    for (const char *name : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream table(proc + name);
        std::string line;
        (void)std::getline(table, line); // the column names
        while (std::getline(table, line)) {
            // sl local remote state tx_queue:rx_queue timer retransmits uid timeout inode ...
            std::istringstream fields(line);
            std::string slot, local, remote, queues, timer, retransmits, uid, timeout;
            TcpSocket s;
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
            s.receiveQueue = std::stoull(queues.substr(colon + 1), nullptr, 16);
            s.transmitQueue = std::stoull(queues.substr(0, colon), nullptr, 16);
            found.push_back(s);
        }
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

namespace {

// One family's answer to a dump of its established sockets with their
// memory; false when the kernel could not be asked.
bool dumpMemory(int family, std::uint16_t localPort, std::vector<SocketMemory> &found)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return false;
    }
    struct {
        struct nlmsghdr header;
        struct inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = static_cast<std::uint8_t>(family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    constexpr unsigned kEstablished = 1; // the kernel's TCP_ESTABLISHED
    ask.request.idiag_states = 1U << kEstablished;
    ask.request.idiag_ext = (1U << (INET_DIAG_SKMEMINFO - 1)) | (1U << (INET_DIAG_INFO - 1));
    if (::send(fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
        ::close(fd);
        return false;
    }
    alignas(struct nlmsghdr) char buffer[32768];
    bool done = false;
    bool ok = true;
    // Bounded: a namespace of a test holds a few thousand sockets at most.
    for (int reads = 0; !done && reads < 10000; ++reads) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        auto length = static_cast<unsigned>(n);
        for (auto *message = reinterpret_cast<struct nlmsghdr *>(buffer); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                done = true;
                ok = false;
                break;
            }
            const auto *diag = static_cast<const struct inet_diag_msg *>(NLMSG_DATA(message));
            if (ntohs(diag->id.idiag_sport) != localPort) {
                continue;
            }
            SocketMemory socket;
            socket.localPort = localPort;
            socket.remotePort = ntohs(diag->id.idiag_dport);
            char text[INET6_ADDRSTRLEN] = {};
            const auto *remote = reinterpret_cast<const unsigned char *>(diag->id.idiag_dst);
            static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
            if (family == AF_INET) {
                (void)::inet_ntop(AF_INET, remote, text, sizeof text);
            } else if (std::memcmp(remote, kMapped, sizeof kMapped) == 0) {
                (void)::inet_ntop(AF_INET, remote + 12, text, sizeof text);
            } else {
                (void)::inet_ntop(AF_INET6, remote, text, sizeof text);
            }
            socket.remoteAddress = text;
            auto attributes = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *diag));
            for (auto *attribute = reinterpret_cast<struct rtattr *>(static_cast<char *>(NLMSG_DATA(message)) +
                                                                     NLMSG_ALIGN(sizeof *diag));
                 RTA_OK(attribute, attributes); attribute = RTA_NEXT(attribute, attributes)) {
                if (attribute->rta_type == INET_DIAG_SKMEMINFO &&
                    RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t) * (SK_MEMINFO_SNDBUF + 1)) {
                    const auto *memory = static_cast<const std::uint32_t *>(RTA_DATA(attribute));
                    socket.receiveMemory = memory[SK_MEMINFO_RMEM_ALLOC];
                    socket.receiveBuffer = memory[SK_MEMINFO_RCVBUF];
                    socket.sendBuffer = memory[SK_MEMINFO_SNDBUF];
                }
                // An older kernel's shorter tcp_info lacks the later fields.
                const std::size_t notsentEnd = offsetof(struct tcp_info, tcpi_notsent_bytes) + sizeof(std::uint32_t);
                const std::size_t windowEnd = offsetof(struct tcp_info, tcpi_snd_wnd) + sizeof(std::uint32_t);
                if (attribute->rta_type == INET_DIAG_INFO && RTA_PAYLOAD(attribute) >= notsentEnd) {
                    struct tcp_info info{};
                    std::memcpy(&info, RTA_DATA(attribute), std::min<std::size_t>(RTA_PAYLOAD(attribute), sizeof info));
                    socket.unsent = info.tcpi_notsent_bytes;
                    if (RTA_PAYLOAD(attribute) >= windowEnd) {
                        socket.peerWindow = info.tcpi_snd_wnd;
                    }
                }
            }
            found.push_back(socket);
        }
    }
    ::close(fd);
    return ok && done;
}

} // namespace

std::vector<SocketMemory> socketMemory(std::uint16_t localPort)
{
    std::vector<SocketMemory> found;
    if (!dumpMemory(AF_INET, localPort, found) || !dumpMemory(AF_INET6, localPort, found)) {
        found.clear();
    }
    return found;
}

} // namespace tcp_table
