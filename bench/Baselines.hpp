// The baselines: the plain fork server (bench/PlainServer.cpp) and its
// driver, which waits for the greeting as the real client does, and a
// loopback transfer into the memory of this process that neither forks nor
// writes a file. The durable floor has a file of its own (DurableFloor.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.hpp"
#include "Measures.hpp"

namespace bench {

// Sends the header of one plain upload; the data follows.
void sendPlainHeader(int fd, const std::string &name, std::size_t size);
// The plain server's answer once it has written the file.
void expectPlainStored(int fd, Clock::time_point deadline);
// One upload on a greeted connection to the plain server, from memory.
void plainUpload(int fd, const std::string &name, const std::vector<char> &bytes, Clock::time_point deadline);
// The same, reading the file from disk in the client's pieces as it goes;
// returns the seconds it took.
double plainUploadFromFile(int fd, const std::string &name, const std::string &path,
                           Clock::time_point deadline);
// Connect, greeting and one upload from memory, timed from `start`.
Transfer plainFreshUpload(std::uint16_t port, const std::string &name, const std::vector<char> &bytes,
                          Clock::time_point start, Sender sender = Sender::NoDelay);

// Into memory: a thread of this process that accepts one connection at a
// time and receives `source` into memory, comparing as it goes, then answers
// one byte.
class LoopbackFloor {
public:
    LoopbackFloor(std::uint16_t port, const std::vector<char> &source);
    LoopbackFloor(const LoopbackFloor &) = delete;
    LoopbackFloor &operator=(const LoopbackFloor &) = delete;
    ~LoopbackFloor();
    // One transfer, connect to answer; a mismatch is a DataError.
    double transfer();

private:
    void serve();

    std::uint16_t port_;
    const std::vector<char> &source_;
    wire::Fd listener_;
    std::atomic<bool> stop_{false};
    std::thread receiver_;
};

} // namespace bench
