// The upload rows: one maximal upload, uploads in a row on one connection
// (to fresh names and over one name), and simultaneous uploads with either
// kind of sender, each against the plain server that flushes where ours
// does and against the one that does not flush at all; the single upload
// also against the durable floors, the small ones against the plain server
// that speaks our lock-step exchange.
#include <algorithm>
#include <string>
#include <vector>

#include "Baselines.hpp"
#include "Bench.hpp"
#include "DurableFloor.hpp"
#include "Measures.hpp"
#include "RealPrograms.hpp"

namespace bench {
namespace {

// Gives "row0", "row1" and so on, without an extension. The real client is handed this bare name,
// while the plain drivers and the checks on disk append ".jpg" themselves.
std::string rowName(int i) { return "row" + std::to_string(i); }

// Built up in place: GCC 12 at -O3 warns falsely on "p" + string.
std::string burstName(std::size_t i)
{
    // Unlike rowName, the result carries its extension: 3 becomes "3", then "p3", then "p3.jpg".
    // It can therefore go to the senders and to verifyStored as it is.
    std::string n = std::to_string(i);
    n.insert(0, 1, 'p');
    return n + ".jpg";
}

// The one name of the uploads over an existing file.
const std::string kOneName = "same";

} // namespace

// Each trial takes one sample of every series, ours and baselines alike, so a slow spell of the
// machine touches both sides of a ratio. The rows are computed only after the last trial.
void Bench::singleUploads()
{
    // These bytes have to equal the content of big.jpg: some senders below are given the bytes,
    // others the file, and all the stored results are compared with this one vector.
    const std::vector<char> &big = sources_[0];
    LoopbackFloor floor(kFloorPort, big);
    DurableFloor durable(kDurableFloorPort, floorDir_, "floor.jpg", false);
    // Both durable floors store into the same floor.jpg and differ only in the last argument, the
    // write-behind switch.
    DurableFloor durableBehind(kDurableFloorBehindPort, floorDir_, "floor.jpg", true);
    std::vector<double> floorTimes, durableTimes, durableBehindTimes;
    Trio ingest;
    Trio e2e;
    std::vector<UploadTimes> phases;
    for (int trial = 0; trial < trials(); ++trial) {
        // One deadline covers both halves of the trial, so whichever half runs second has only
        // what the first left of kRowWait.
        const auto deadline = Clock::now() + kRowWait;
        const auto baselines = [&] {
            floorTimes.push_back(floor.transfer());
            durableTimes.push_back(durable.transfer(source("big.jpg")));
            // This check has to come before the next transfer, which writes the same path; after
            // it, only the second floor's result could still be seen. Like the other checks, it
            // runs once the time has been taken and adds nothing to it.
            verifyStored(floorDir_ + "/floor.jpg", big);
            durableBehindTimes.push_back(durableBehind.transfer(source("big.jpg")));
            verifyStored(floorDir_ + "/floor.jpg", big);
            // The start time is taken as the call is made, so the connect and the greeting count
            // here. In the end-to-end samples below they do not.
            ingest.plain.push_back(plainFreshUpload(kPlainPort, "ingest.jpg", big, Clock::now()).done);
            verifyStored(plainDir_ + "/ingest.jpg", big);
            ingest.plainNoFlush.push_back(
                plainFreshUpload(kPlainNoFlushPort, "ingest.jpg", big, Clock::now()).done);
            verifyStored(plainNoFlushDir_ + "/ingest.jpg", big);
            // The connection is made and greeted before the upload call, which receives no start
            // time and so cannot include that wait. The two servers store into separate
            // directories, so both results can be checked after the loop.
            for (const std::uint16_t port : {kPlainPort, kPlainNoFlushPort}) {
                int connects = 0;
                const wire::Fd sock = connectAndGreet(port, deadline, connects);
                (port == kPlainPort ? e2e.plain : e2e.plainNoFlush)
                    .push_back(plainUploadFromFile(sock.get(), "e2e.jpg", source("big.jpg"), deadline));
            }
            verifyStored(plainDir_ + "/e2e.jpg", big);
            verifyStored(plainNoFlushDir_ + "/e2e.jpg", big);
        };
        const auto ours = [&] {
            // A single raw upload serves twice: its `stored` time is the ingest sample, and the
            // whole record goes to the phase breakdown. Both therefore describe the same
            // transfers.
            const UploadTimes t = rawUpload("ingest.jpg", big, Clock::now());
            ingest.ours.push_back(t.stored);
            phases.push_back(t);
            verifyStored(served_ + "/ingest.jpg", big);
            {
                // The client gets the name "e2e" without an extension, and the file is looked for
                // as e2e.jpg. The client is finished before the check reads that file.
                ClientProcess client(o_.client, sourceDir_, deadline);
                e2e.ours.push_back(client.upload("big.jpg", "e2e", deadline));
                client.finish();
            }
            verifyStored(served_ + "/e2e.jpg", big);
        };
        // Who goes first alternates, so a drift of the machine favours neither.
        if (trial % 2 == 0) {
            ours();
            baselines();
        } else {
            baselines();
            ours();
        }
    }
    const Trio e2eReps = repetitions(e2e, o_.group);
    const Trio ingestReps = repetitions(ingest, o_.group);
    const std::vector<double> durableReps = repetitions(durableTimes);
    const std::vector<double> durableBehindReps = repetitions(durableBehindTimes);
    const std::string e2eFigure = "one maximal upload end to end: real client, `image` line to success line";
    // The label names the second series, the one ours is measured against. With a bound of 1.0, 95
    // ms against a floor of 100 ms passes and 105 ms does not; the floor that writes behind gets
    // the looser 1.15.
    table_.ratio(e2eFigure + ", against the durable floor", e2eReps.ours, durableReps, kMs,
                 "durable floor, no write-behind", atMost(1.0));
    table_.ratio("... the same against the durable floor that writes behind", e2eReps.ours, durableBehindReps, kMs,
                 "durable floor, write-behind", atMost(1.15));
    flushRows("... the same against the plain fork server", e2eReps, atMost(1.2));
    flushRows("server ingest: connect, greeting, one maximal upload, verdict", ingestReps, atMost(1.2));
    // Neither side of this row is our server: it shows what writing behind alone gains, which
    // helps to read the two durable rows above. An empty Target sets no bound, so the row only
    // informs.
    table_.ratio("durable floor: the file over loopback into a file and both flushes, one process, writing behind "
                 "against not",
                 durableBehindReps, durableReps, kMs, "no write-behind", Target{});
    table_.ratio("loopback into memory: the same bytes, no fork, no file, no flush", ingestReps.ours,
                 repetitions(floorTimes), kMs, "into memory", Target{});
    // Takes the median of one phase over all trials and turns seconds into milliseconds. Each
    // phase has its own median, so the phases need not add up to the median total: phases of 1+9,
    // 9+1 and 2+2 have medians 2 and 2, yet the totals 10, 10 and 4 have median 10.
    auto phase = [&](auto part) {
        std::vector<double> v;
        for (const UploadTimes &p : phases) {
            v.push_back(part(p));
        }
        return median(v) * 1000;
    };
    // The times in an UploadTimes all count from the same start, so a phase is the difference of
    // two neighbours: greeted at 1 ms and accepted at 3 ms make 2 ms of metadata. The first phase
    // needs no subtraction.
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
// file is verified. With `lockStep` the plain servers that speak our
// exchange take the same uploads, and a raw sender of that exchange sends
// them to ours too. Adds the sums of the times.
void Bench::inARow(const std::vector<std::string> &files, bool toOneName, bool lockStep, Trio &times)
{
    // A single deadline spans the client, the plain servers and, if asked for, the lock-step ones,
    // so kRowWait has to cover the sum of all these runs.
    const auto deadline = Clock::now() + kRowWait;
    // The file first stored under the one name differs from the next.
    const std::string first = "other.jpg";
    const auto name = [&](int i) { return toOneName ? kOneName : rowName(i); };
    double ours = 0;
    {
        ClientProcess client(o_.client, sourceDir_, deadline);
        // The result is dropped, so this upload stays out of the sum. It makes sure that even the
        // first timed upload replaces a file rather than creating one.
        if (toOneName) {
            (void)client.upload(first, kOneName, deadline);
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            ours += client.upload(files[i], name(static_cast<int>(i)), deadline);
        }
        client.finish();
    }
    times.ours.push_back(ours);
    const auto verifyAll = [&](const std::string &dir) {
        if (toOneName) {
            // Under one name only the last upload is left on disk, so only that one can be
            // compared. `files` must not be empty here, since back() needs an element.
            verifyStored(dir + "/" + kOneName + ".jpg", bytesOf(files.back()));
            return;
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            verifyStored(dir + "/" + rowName(static_cast<int>(i)) + ".jpg", bytesOf(files[i]));
        }
    };
    // Ours is checked now because the lock-step senders below may store the same names into
    // served_ again; the second check at the end then covers what they sent.
    verifyAll(served_);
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
    verifyAll(plainDir_);
    verifyAll(plainNoFlushDir_);
    // Without lockStep the three lock-step series get no entry. A Trio should be filled with the
    // same flag throughout, or its series would differ in length.
    if (!lockStep) {
        return;
    }
    // The third port is our own server. Driving it with the same raw sender as the plain lock-step
    // servers takes the real client out of the comparison, leaving the difference between the
    // servers.
    for (const std::uint16_t port : {kLockStepPort, kLockStepNoFlushPort, kServerPort}) {
        int connects = 0;
        const wire::Fd sock = connectAndGreet(port, deadline, connects);
        if (toOneName) {
            (void)lockStepUploadFromFile(sock.get(), kOneName + ".jpg", source(first), deadline);
        }
        double sum = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            sum += lockStepUploadFromFile(sock.get(), name(static_cast<int>(i)) + ".jpg", source(files[i]), deadline);
        }
        (port == kLockStepPort ? times.lockStep : port == kLockStepNoFlushPort ? times.lockStepNoFlush
                                                                               : times.oursSameSender)
            .push_back(sum);
    }
    verifyAll(lockStepDir_);
    verifyAll(lockStepNoFlushDir_);
    verifyAll(served_);
}

void Bench::uploadsOnOneConnection()
{
    const std::vector<std::string> small(kUploadsInARow, "small.jpg");
    const std::vector<std::string> big(kUploadsInARow, "big.jpg");
    // Over one name, the content changes with every upload.
    std::vector<std::string> alternating;
    // Starts with big.jpg because inARow first stores other.jpg under the one name. The name then
    // holds other, big, other, big and so on, never the same content twice running.
    for (int i = 0; i < kUploadsInARow; ++i) {
        alternating.emplace_back(i % 2 == 0 ? "big.jpg" : "other.jpg");
    }
    Trio smallTimes;
    Trio bigTimes;
    Trio oneNameTimes;
    std::vector<double> metadata, afterMetadata;
    for (int trial = 0; trial < trials(); ++trial) {
        inARow(small, false, true, smallTimes);
        // Where a small upload's time goes: the lock-step metadata exchange.
        const UploadTimes t = rawUpload("small.jpg", small_, Clock::now());
        metadata.push_back(t.accepted - t.greeted);
        afterMetadata.push_back(t.stored - t.accepted);
        verifyStored(served_ + "/small.jpg", small_);
        // The maximal rows take longer and vary less: fewer trials.
        if (trial % o_.group < bigGroup()) {
            inARow(big, false, false, bigTimes);
            inARow(alternating, true, false, oneNameTimes);
        }
    }
    const Trio smallReps = repetitions(smallTimes, o_.group);
    // The group size has to match the samples taken per group: the small series has one for every
    // trial, the maximal ones only bigGroup() per group. Passing o_.group here would mix samples
    // of different groups.
    const Trio bigReps = repetitions(bigTimes, bigGroup());
    const Trio oneNameReps = repetitions(oneNameTimes, bigGroup());
    const std::string n = std::to_string(kUploadsInARow);
    const std::string smallFigure = n + " small uploads in a row on one connection";
    // Each of these uploads replaces the one before: the baseline writes
    // aside and renames, as ours does, so as not to lose the older file.
    table_.ratio(smallFigure + ", real client", smallReps.ours, smallReps.lockStep, kMs,
                 "plain lock-step, aside, flushing", atMost(1.05));
    table_.ratio("... the same against the plain lock-step server that neither writes aside nor flushes",
                 smallReps.ours, smallReps.lockStepNoFlush, kMs, "plain lock-step, in place, no flush", Target{});
    table_.ratio("... the same against the plain one-header server that flushes in place: one exchange instead of five",
                 smallReps.ours, smallReps.plain, kMs, "plain one-header, in place, flushing", Target{});
    table_.ratio(smallFigure + ", one raw lock-step sender to ours and to the plain lock-step server",
                 smallReps.oursSameSender, smallReps.lockStep, kMs, "plain lock-step, aside, flushing",
                 atMost(1.05));
    flushRows(n + " maximal uploads in a row on one connection to fresh names, real client", bigReps,
              atMost(1.3));
    flushRows(n + " maximal uploads in a row on one connection to one name, each replacing a file, real client",
              oneNameReps, atMost(1.2));
    // Both series are ours, with the same client and the same number of uploads, so the ratio
    // isolates the cost of replacing a file.
    table_.ratio(n + " maximal uploads to one name against " + n + " to fresh names, real client: what replacing costs",
                 oneNameReps.ours, bigReps.ours, kMs, "fresh names", Target{});
    // Each sample is the sum over a whole connection, hence the division: 20 uploads taking 0.03 s
    // together would print as 1.5 ms each.
    table_.note(fixed(median(smallTimes.ours) / kUploadsInARow * 1000, "small uploads (medians): one takes %.3f ms") +
                fixed(median(smallTimes.lockStep) / kUploadsInARow * 1000, " (plain lock-step %.3f ms aside and flushing,") +
                fixed(median(smallTimes.lockStepNoFlush) / kUploadsInARow * 1000, " %.3f ms in place, not flushing;") +
                fixed(median(smallTimes.plain) / kUploadsInARow * 1000, " plain one-header in place %.3f ms flushing,") +
                fixed(median(smallTimes.plainNoFlush) / kUploadsInARow * 1000, " %.3f ms not)") +
                fixed(median(metadata) * 1000, "; of a raw sender's, the four metadata round trips %.3f ms") +
                fixed(median(afterMetadata) * 1000, ", the data, the flush and the verdict %.3f ms"));
    // No division by the number of uploads is needed, as both sums cover equally many and the
    // count cancels out.
    table_.note(fixed(median(oneNameTimes.plain) / median(bigTimes.plain),
                      "replacing against fresh names (medians), the plain servers: flushing %.2fx") +
                fixed(median(oneNameTimes.plainNoFlush) / median(bigTimes.plainNoFlush), ", not flushing %.2fx"));
}

// Runs five bursts per trial, one after another. The bursts to one server reuse the same names, so
// each burst is checked before the next can overwrite its files.
void Bench::simultaneousUploads()
{
    // Sender i uploads sources_[i], so sources_ must hold at least this many entries.
    const auto count = static_cast<std::size_t>(o_.parallel);
    Trio walls;
    std::vector<double> oursNagle, plainNagle, overflowsOurs, overflowsPlain, extraOurs, extraPlain, lastGreeted;
    const auto verifyAll = [&](const std::string &dir) {
        for (std::size_t i = 0; i < count; ++i) {
            verifyStored(dir + "/" + burstName(i), sources_[i]);
        }
    };
    const auto ours = [&](Sender sender) {
        // The port and the sender kind are captured by value here and in `plain`, because the
        // returned function outlives the call whose parameters they are; a reference would dangle
        // by the time burst runs it.
        return [&, sender](std::size_t i, Clock::time_point start) {
            const UploadTimes t = rawUpload(burstName(i), sources_[i], start, sender);
            // Reduces our times to the form burst takes from either side, with `stored` as the end
            // of the transfer, so both kinds of server are timed by the same code.
            return Transfer{t.greeted, t.stored, t.connects};
        };
    };
    const auto plain = [&](std::uint16_t port, Sender sender) {
        return [&, port, sender](std::size_t i, Clock::time_point start) {
            return plainFreshUpload(port, burstName(i), sources_[i], start, sender);
        };
    };
    for (int trial = 0; trial < bigTrials(); ++trial) {
        const Burst b = burst(count, "uploads to the real server", ours(Sender::NoDelay));
        verifyAll(served_);
        const Burst p = burst(count, "plain uploads", plain(kPlainPort, Sender::NoDelay));
        verifyAll(plainDir_);
        const Burst q = burst(count, "plain uploads without flushing", plain(kPlainNoFlushPort, Sender::NoDelay));
        verifyAll(plainNoFlushDir_);
        // For the Nagle bursts only the wall time is kept; the overflow, reconnect and greeting
        // figures in the note come from the NoDelay bursts.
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
    // A bound below 1 asks ours to be clearly faster, not just close: 0.80 s against 1.00 s
    // passes, 0.90 s does not.
    flushRows(n + " simultaneous maximal uploads, each sender waits for the greeting", repetitions(walls, bigGroup()),
              atMost(0.85));
    table_.ratio(n + " simultaneous maximal uploads, senders with Nagle's algorithm on",
                 groupMedians(oursNagle, bigGroup()), groupMedians(plainNagle, bigGroup()), kMs, "plain, flushing",
                 atMost(1.5));
    // Overflows and repeated connects are plain counts and print unscaled, while the greeting time
    // is turned from seconds into milliseconds. The last figure divides two medians of ours, so
    // 1.00x would mean that Nagle's algorithm makes no difference.
    table_.note(fixed(median(overflowsOurs), "simultaneous uploads (medians): listen queue overflows, ours %.0f") +
                fixed(median(overflowsPlain), ", plain %.0f") + fixed(median(extraOurs), "; repeated connects, ours %.0f") +
                fixed(median(extraPlain), ", plain %.0f") +
                fixed(median(lastGreeted) * 1000, "; last of ours greeted after %.0f ms") +
                fixed(median(oursNagle) / median(walls.ours), "; ours with Nagle's algorithm on against off %.2fx"));
}

} // namespace bench
