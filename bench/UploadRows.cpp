// The upload rows: one maximal upload, uploads in a row on one connection
// (to fresh names and over one name), and simultaneous uploads with either
// kind of sender, each against the plain server that flushes where ours
// does and against the one that does not flush at all.
#include <algorithm>
#include <string>
#include <vector>

#include "Baselines.hpp"
#include "Bench.hpp"
#include "Measures.hpp"
#include "RealPrograms.hpp"

namespace bench {
namespace {

std::string rowName(int i) { return "row" + std::to_string(i); }

// Built up in place: GCC 12 at -O3 warns falsely on "p" + string.
std::string burstName(std::size_t i)
{
    std::string n = std::to_string(i);
    n.insert(0, 1, 'p');
    return n + ".jpg";
}

// The one name of the uploads over an existing file.
const std::string kOneName = "same";

} // namespace

void Bench::singleUploads()
{
    const std::vector<char> &big = sources_[0];
    LoopbackFloor floor(kFloorPort, big);
    std::vector<double> floorTimes;
    Trio ingest;
    Trio e2e;
    std::vector<UploadTimes> phases;
    for (int rep = 0; rep < o_.reps; ++rep) {
        const auto deadline = Clock::now() + kRowWait;
        floorTimes.push_back(floor.transfer());

        ingest.plain.push_back(plainFreshUpload(kPlainPort, "ingest.jpg", big, Clock::now()).done);
        verifyStored(plainDir_ + "/ingest.jpg", big);
        ingest.plainNoFlush.push_back(plainFreshUpload(kPlainNoFlushPort, "ingest.jpg", big, Clock::now()).done);
        verifyStored(plainNoFlushDir_ + "/ingest.jpg", big);
        const UploadTimes t = rawUpload("ingest.jpg", big, Clock::now());
        ingest.ours.push_back(t.stored);
        phases.push_back(t);
        verifyStored(served_ + "/ingest.jpg", big);

        {
            ClientProcess client(o_.client, sourceDir_, deadline);
            e2e.ours.push_back(client.upload("big.jpg", "e2e", deadline));
            client.finish();
        }
        verifyStored(served_ + "/e2e.jpg", big);
        for (const std::uint16_t port : {kPlainPort, kPlainNoFlushPort}) {
            int connects = 0;
            const wire::Fd sock = connectAndGreet(port, deadline, connects);
            (port == kPlainPort ? e2e.plain : e2e.plainNoFlush)
                .push_back(plainUploadFromFile(sock.get(), "e2e.jpg", source("big.jpg"), deadline));
        }
        verifyStored(plainDir_ + "/e2e.jpg", big);
        verifyStored(plainNoFlushDir_ + "/e2e.jpg", big);
    }
    flushRows("one maximal upload end to end: real client, `image` line to success line", e2e, atMost(1.2));
    flushRows("server ingest: connect, greeting, one maximal upload, verdict", ingest, atMost(1.2));
    table_.ratio("physical floor: the same bytes over loopback into memory, no fork, no file", median(ingest.ours),
                 median(floorTimes), ms(median(ingest.ours)) + " ingest", ms(median(floorTimes)) + " floor",
                 Target{});
    auto phase = [&](auto part) {
        std::vector<double> v;
        for (const UploadTimes &p : phases) {
            v.push_back(part(p));
        }
        return median(v) * 1000;
    };
    table_.note(fixed(phase([](const UploadTimes &p) { return p.greeted; }),
                      "ingest phases (medians): connect+greeting %.2f ms") +
                fixed(phase([](const UploadTimes &p) { return p.accepted - p.greeted; }), ", metadata %.2f ms") +
                fixed(phase([](const UploadTimes &p) { return p.sent - p.accepted; }), ", data written %.2f ms") +
                fixed(phase([](const UploadTimes &p) { return p.stored - p.sent; }),
                      ", last write to final ACK (the flush included) %.2f ms"));
}

// Uploads `files` one after another on one connection of the real client and
// of each plain driver, each under a name of its own, or all under one name
// that already holds a file (so that every one replaces a file); each stored
// file is verified. Adds the sums of the times.
void Bench::inARow(const std::vector<std::string> &files, bool toOneName, Trio &times)
{
    const auto deadline = Clock::now() + kRowWait;
    // The file first stored under the one name differs from the next.
    const std::string first = "other.jpg";
    const auto name = [&](int i) { return toOneName ? kOneName : rowName(i); };
    double ours = 0;
    {
        ClientProcess client(o_.client, sourceDir_, deadline);
        if (toOneName) {
            (void)client.upload(first, kOneName, deadline);
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            ours += client.upload(files[i], name(static_cast<int>(i)), deadline);
        }
        client.finish();
    }
    times.ours.push_back(ours);
    for (const std::uint16_t port : {kPlainPort, kPlainNoFlushPort}) {
        int connects = 0;
        const wire::Fd sock = connectAndGreet(port, deadline, connects);
        if (toOneName) {
            (void)plainUploadFromFile(sock.get(), kOneName + ".jpg", source(first), deadline);
        }
        double plain = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            plain += plainUploadFromFile(sock.get(), name(static_cast<int>(i)) + ".jpg", source(files[i]), deadline);
        }
        (port == kPlainPort ? times.plain : times.plainNoFlush).push_back(plain);
    }
    for (const std::string &dir : {served_, plainDir_, plainNoFlushDir_}) {
        if (toOneName) {
            verifyStored(dir + "/" + kOneName + ".jpg", bytesOf(files.back()));
            continue;
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            verifyStored(dir + "/" + rowName(static_cast<int>(i)) + ".jpg", bytesOf(files[i]));
        }
    }
}

void Bench::uploadsOnOneConnection()
{
    const std::vector<std::string> small(kUploadsInARow, "small.jpg");
    const std::vector<std::string> big(kUploadsInARow, "big.jpg");
    // Over one name, the content changes with every upload.
    std::vector<std::string> alternating;
    for (int i = 0; i < kUploadsInARow; ++i) {
        alternating.emplace_back(i % 2 == 0 ? "big.jpg" : "other.jpg");
    }
    Trio smallTimes;
    Trio bigTimes;
    Trio oneNameTimes;
    std::vector<double> metadata, afterMetadata;
    for (int rep = 0; rep < o_.reps; ++rep) {
        inARow(small, false, smallTimes);
        // Where a small upload's time goes: the lock-step metadata exchange.
        const UploadTimes t = rawUpload("small.jpg", small_, Clock::now());
        metadata.push_back(t.accepted - t.greeted);
        afterMetadata.push_back(t.stored - t.accepted);
        verifyStored(served_ + "/small.jpg", small_);
        inARow(big, false, bigTimes);
        inARow(alternating, true, oneNameTimes);
    }
    const std::string n = std::to_string(kUploadsInARow);
    flushRows(n + " small uploads in a row on one connection, real client", smallTimes, atMost(1.2));
    flushRows(n + " maximal uploads in a row on one connection to fresh names, real client", bigTimes,
              atMost(1.3));
    flushRows(n + " maximal uploads in a row on one connection to one name, each replacing a file, real client",
              oneNameTimes, atMost(1.2));
    table_.ratio(n + " maximal uploads to one name against " + n + " to fresh names, real client: what replacing costs",
                 median(oneNameTimes.ours), median(bigTimes.ours), ms(median(oneNameTimes.ours)),
                 ms(median(bigTimes.ours)) + " fresh names", Target{});
    table_.note(fixed(median(smallTimes.ours) / kUploadsInARow * 1000, "small uploads (medians): one takes %.3f ms") +
                fixed(median(smallTimes.plain) / kUploadsInARow * 1000, " (plain %.3f ms flushing,") +
                fixed(median(smallTimes.plainNoFlush) / kUploadsInARow * 1000, " %.3f ms not)") +
                fixed(median(metadata) * 1000, "; of a raw sender's, the four metadata round trips %.3f ms") +
                fixed(median(afterMetadata) * 1000, ", the data, the flush and the verdict %.3f ms"));
    table_.note(fixed(median(oneNameTimes.plain) / median(bigTimes.plain),
                      "replacing against fresh names (medians), the plain servers: flushing %.2fx") +
                fixed(median(oneNameTimes.plainNoFlush) / median(bigTimes.plainNoFlush), ", not flushing %.2fx"));
}

void Bench::simultaneousUploads()
{
    const auto count = static_cast<std::size_t>(o_.parallel);
    Trio walls;
    std::vector<double> oursNagle, plainNagle, overflowsOurs, overflowsPlain, extraOurs, extraPlain, lastGreeted;
    const auto verifyAll = [&](const std::string &dir) {
        for (std::size_t i = 0; i < count; ++i) {
            verifyStored(dir + "/" + burstName(i), sources_[i]);
        }
    };
    const auto ours = [&](Sender sender) {
        return [&, sender](std::size_t i, Clock::time_point start) {
            const UploadTimes t = rawUpload(burstName(i), sources_[i], start, sender);
            return Transfer{t.greeted, t.stored, t.connects};
        };
    };
    const auto plain = [&](std::uint16_t port, Sender sender) {
        return [&, port, sender](std::size_t i, Clock::time_point start) {
            return plainFreshUpload(port, burstName(i), sources_[i], start, sender);
        };
    };
    for (int rep = 0; rep < o_.reps; ++rep) {
        const Burst b = burst(count, "uploads to the real server", ours(Sender::NoDelay));
        verifyAll(served_);
        const Burst p = burst(count, "plain uploads", plain(kPlainPort, Sender::NoDelay));
        verifyAll(plainDir_);
        const Burst q = burst(count, "plain uploads without flushing", plain(kPlainNoFlushPort, Sender::NoDelay));
        verifyAll(plainNoFlushDir_);
        oursNagle.push_back(burst(count, "uploads to the real server, Nagle on", ours(Sender::Nagle)).wall);
        verifyAll(served_);
        plainNagle.push_back(burst(count, "plain uploads, Nagle on", plain(kPlainPort, Sender::Nagle)).wall);
        verifyAll(plainDir_);

        walls.ours.push_back(b.wall);
        walls.plain.push_back(p.wall);
        walls.plainNoFlush.push_back(q.wall);
        overflowsOurs.push_back(static_cast<double>(b.listenOverflows));
        overflowsPlain.push_back(static_cast<double>(p.listenOverflows));
        extraOurs.push_back(b.extraConnects);
        extraPlain.push_back(p.extraConnects);
        lastGreeted.push_back(b.lastGreeted);
    }
    const std::string n = std::to_string(o_.parallel);
    flushRows(n + " simultaneous maximal uploads, each sender waits for the greeting", walls, atMost(1.2));
    table_.ratio(n + " simultaneous maximal uploads, senders with Nagle's algorithm on", median(oursNagle),
                 median(plainNagle), ms(median(oursNagle)), ms(median(plainNagle)) + " plain, flushing", atMost(1.5));
    table_.note(fixed(median(overflowsOurs), "simultaneous uploads (medians): listen queue overflows, ours %.0f") +
                fixed(median(overflowsPlain), ", plain %.0f") + fixed(median(extraOurs), "; repeated connects, ours %.0f") +
                fixed(median(extraPlain), ", plain %.0f") +
                fixed(median(lastGreeted) * 1000, "; last of ours greeted after %.0f ms") +
                fixed(median(oursNagle) / median(walls.ours), "; ours with Nagle's algorithm on against off %.2fx"));
}

} // namespace bench
