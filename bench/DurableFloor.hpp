// The durable floor: the least one process can do to store an upload as the
// server promises it, to measure the server against. The bytes come from
// the source file (sent straight from the page cache) over loopback into a
// file on the same file system, moved from the socket to the file through a
// pipe without a copy while the sender still sends, then the file and the
// directory are flushed and one byte answers. It neither forks nor speaks a
// protocol. With write-behind, each megabyte is handed to the disk as soon as
// it is in the file, so the flush at the end waits only for the tail.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "BenchCommon.hpp"

namespace bench {

class DurableFloor {
public:
    // Stores what it receives as `name` in `dir`.
    DurableFloor(std::uint16_t port, const std::string &dir, const std::string &name, bool writeBehind);
    DurableFloor(const DurableFloor &) = delete;
    DurableFloor &operator=(const DurableFloor &) = delete;
    ~DurableFloor();
    // One transfer of the file at `source`, connect to answer. The caller
    // compares and removes the stored file.
    double transfer(const std::string &source);

private:
    void serve();
    // Receives the announced size, then as many bytes on `conn` into a new
    // file; false on any failure.
    bool store(int conn);

    std::uint16_t port_;
    std::string dir_;
    std::string name_;
    bool writeBehind_;
    wire::Fd listener_;
    wire::Fd directory_;
    wire::Fd pipeOut_;
    wire::Fd pipeIn_;
    std::atomic<bool> stop_{false};
    std::thread receiver_;
};

} // namespace bench
