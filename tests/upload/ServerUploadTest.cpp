// The server's side of uploads, driven over raw connections: every reply byte,
// the stored files, the time-outs and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "Checksum.hpp"
#include "Protocol.hpp"
#include "UploadTestSupport.hpp"

namespace upload_testing {
// Readable parameters in test listings.
void PrintTo(NameWrite how, std::ostream *os)
{
    *os << (how == NameWrite::WithCommandWord ? "name with the command word" : "name in a write of its own");
}
} // namespace upload_testing

namespace {

using namespace upload_testing;
using Names = std::vector<std::string>;

// The umask can only be read by setting it, so the mask is set to 0 and put back at once. Between
// the two calls the whole process runs without a mask, so no other thread may create files while
// this runs.
mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    (void)::umask(mask);
    return mask;
}

class ServerUpload : public ::testing::Test {
protected:
    // Must stay declared before server_: its path is an argument of server_'s initializer, and
    // members are destroyed in reverse order, so the server object goes before the directory it
    // works in.
    ts::TempDir dir_;
    ts::ServerProcess server_{dir_.path()};
};

// ---- The happy path, with the name in the command word's chunk or after it ----

class ServerUploadNameWrite : public ServerUpload, public ::testing::WithParamInterface<NameWrite> {};

// Runs once for each way of sending the name; everything the client and the console see must be
// the same in both, which is why the expectations don't look at GetParam().
TEST_P(ServerUploadNameWrite, AnswersEveryMessageExactlyAndStoresTheBytes)
{
    const std::string image = ts::randomBytes(1234, 11);
    std::string greeting;
    ts::Connection connection = openSession(&greeting);
    EXPECT_EQ(greeting, proto::kGreeting);

    // The checksum of a positive size is the sum of its decimal digits: 1 + 2 + 3 + 4 = 10 for
    // 1234. Each receipt is checked apart from the verdict, so a failure shows which message was
    // misread.
    const MetadataReplies replies =
        sendMetadata(connection, nameMessage("holiday.jpg"), 1234, 10, GetParam());
    EXPECT_EQ(replies.nameReceipt, ts::nameReceipt("holiday.jpg"));
    EXPECT_EQ(replies.sizeReceipt, ts::numberReceipt(1234));
    EXPECT_EQ(replies.checksumReceipt, ts::numberReceipt(10));
    ASSERT_EQ(replies.verdict, "ACK");
    EXPECT_EQ(sendData(connection, image), "ACK");

    // Compares the whole listing rather than looking for one name, so an extra entry beside the
    // image fails the test too.
    EXPECT_EQ(ts::listDir(dir_.path()), Names{"holiday.jpg"});
    EXPECT_EQ(ts::readFile(dir_.file("holiday.jpg")), image);
    struct stat st{};
    ASSERT_EQ(::stat(dir_.file("holiday.jpg").c_str(), &st), 0);
    // The server inherits the umask of the process that starts it, so this test's own mask gives
    // the expected mode. Under 022, 0666 & ~022 is 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~currentUmask()) << "a plain create's mode, not a temp file's";

    // The fixed line, then what was stored and for whom.
    const std::string result = "stored holiday.jpg, 1234 bytes, from 127.0.0.1\n";
    // The console text arrives in its own time. The result line is the last piece expected, so
    // once it is there the exact comparison below sees the full text and not a part of it.
    ASSERT_TRUE(server_.out().waitFor(result)) << server_.out().text();
    EXPECT_EQ(server_.out().text(), serverStartText() + connectionNotice() + metadataNotice("holiday.jpg") +
                                        std::string(kStoredNotice) + result);

    // The connection is back at its commands.
    connection.send("hello\n");
    EXPECT_EQ(connection.receiveExactly(proto::kUnknownCommandReply.size()),
              proto::kUnknownCommandReply);
}

INSTANTIATE_TEST_SUITE_P(UploadNameWrites, ServerUploadNameWrite,
                         ::testing::Values(NameWrite::WithCommandWord, NameWrite::Separate),
                         [](const ::testing::TestParamInfo<NameWrite> &info) {
                             // The suffix becomes part of the test's name, where GoogleTest takes
                             // only letters, digits and underscores; the wording of PrintTo, with
                             // its spaces, could not serve here.
                             return info.param == NameWrite::WithCommandWord ? "InOneWrite"
                                                                             : "InTwoWrites";
                         });

// ---- The mode of a new file ----

TEST(ServerUploadMode, NewFileGetsThePlainCreateModeUnderTheServersUmask)
{
    // The suite itself runs under 022, where 0644 would pass as well.
    const mode_t masks[] = {0, 002, 022, 027, 077};
    // Two ways of making the file times five masks give ten runs. Each needs a server of its own,
    // because the preload and the inherited umask are settled when the process starts.
    for (const bool named : {false, true}) {
        for (const mode_t mask : masks) {
            // Prints the mask's last two octal digits after a fixed 0. For 022, which is 18 in
            // decimal, 18 / 8 % 8 is 2 and 18 % 8 is 2, giving "umask 022".
            SCOPED_TRACE(std::string(named ? "named temporary file" : "unnamed file") + ", umask 0" +
                         std::to_string(mask / 8 % 8) + std::to_string(mask % 8));
            ts::TempDir dir;
            // Filled only in the named runs, and before the server starts, since a library can be
            // preloaded only into a process that is yet to start. Being declared between dir and
            // server, it is released after the server object and before the directory.
            std::optional<ts::ScopedPreload> noUnnamedFiles;
            if (named) {
                noUnnamedFiles.emplace(UPLOAD_NO_UNNAMED_FILES_LIB);
            }
            std::optional<ts::ServerProcess> server;
            {
                // The inner block keeps the changed mask to the server's start: the child inherits
                // it, and the rest of the test no longer runs under it.
                const ScopedUmask umask(mask);
                server.emplace(dir.path());
            }
            ts::Connection connection = openSession();
            // The two verdicts joined: the first accepts the metadata, the second comes after the
            // data.
            EXPECT_EQ(upload(connection, "new.jpg", "new"), "ACKACK");
            struct stat st{};
            ASSERT_EQ(::stat(dir.file("new.jpg").c_str(), &st), 0);
            // The wider 07777 also covers the set-user-ID, set-group-ID and sticky bits, which
            // must be clear. Mask 027 should give 0640 and mask 077 should give 0600.
            EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
        }
    }
}

// ---- Sizes that announce no data ----

struct NoDataCase {
    // Doubles as the suffix of the test's name, so it must hold no spaces or signs and be unique
    // within the suite; hence "MinusFive" and not "-5".
    const char *label;
    std::int32_t size;
    std::int32_t checksum;
};

void PrintTo(const NoDataCase &c, std::ostream *os) { *os << c.label; }

class ServerUploadWithoutData : public ServerUpload,
                                public ::testing::WithParamInterface<NoDataCase> {};

// An upload without data still has both verdicts, and a negative size is handled like zero: it is
// echoed as sent in its receipt, and the file is created with no bytes.
TEST_P(ServerUploadWithoutData, AcceptsTwiceAndStoresAnEmptyFile)
{
    ts::Connection connection = openSession();
    const MetadataReplies replies =
        sendMetadata(connection, nameMessage("empty.jpg"), GetParam().size, GetParam().checksum);
    EXPECT_EQ(replies.sizeReceipt, ts::numberReceipt(GetParam().size));
    EXPECT_EQ(replies.checksumReceipt, ts::numberReceipt(GetParam().checksum));
    ASSERT_EQ(replies.verdict, "ACK");
    // No byte is due, so the final verdict comes without any being sent.
    EXPECT_EQ(connection.receiveExactly(3), "ACK");
    EXPECT_EQ(ts::listDir(dir_.path()), Names{"empty.jpg"});
    EXPECT_EQ(ts::readFile(dir_.file("empty.jpg")), "");
}

// For a negative size the matching checksum is just the remainder of its division by ten, sign
// included, and not a digit sum: -123 gives -3, and INT32_MIN, -2147483648, gives -8.
INSTANTIATE_TEST_SUITE_P(UploadSizesWithoutData, ServerUploadWithoutData,
                         ::testing::Values(NoDataCase{"Zero", 0, 0}, NoDataCase{"MinusFive", -5, -5},
                                           NoDataCase{"MinusOneTwoThree", -123, -3},
                                           NoDataCase{"Smallest", INT32_MIN, -8}),
                         [](const ::testing::TestParamInfo<NoDataCase> &info) {
                             return std::string(info.param.label);
                         });

// ---- Rejections at the checksum verdict ----

struct RejectCase {
    const char *label;
    std::string name;
    std::int32_t size;
    std::int32_t checksum;
    // Compared as a whole line with its newline. Left empty, it makes the test skip the look at
    // stderr.
    std::string refusal; // line on the server's stderr, if any
};

void PrintTo(const RejectCase &c, std::ostream *os) { *os << c.label; }

class ServerRejectsAtVerdict : public ServerUpload,
                               public ::testing::WithParamInterface<RejectCase> {};

TEST_P(ServerRejectsAtVerdict, AnswersRstKeepsFilesAndDropsASilentClientAfterTenSeconds)
{
    const RejectCase &c = GetParam();
    const std::string old = "old contents\n";
    // Three of the four cases upload under this very name, so a refused upload that still touched
    // its target would show in the contents compared at the end.
    ts::writeFile(dir_.file("keep.jpg"), old);

    ts::Connection connection = openSession();
    const MetadataReplies replies = sendMetadata(connection, nameMessage(c.name), c.size, c.checksum);
    EXPECT_EQ(replies.nameReceipt, ts::nameReceipt(c.name));
    EXPECT_EQ(replies.sizeReceipt, ts::numberReceipt(c.size));
    EXPECT_EQ(replies.checksumReceipt, ts::numberReceipt(c.checksum));
    ASSERT_EQ(replies.verdict, "RST");
    if (!c.refusal.empty()) {
        // The client gets the same bare RST whatever the cause; only the log line tells which rule
        // refused the upload.
        EXPECT_TRUE(server_.err().waitFor(c.refusal)) << server_.err().text();
    }

    // No data phase follows: the next line is a command again.
    connection.send("hello\n");
    EXPECT_EQ(connection.receiveExactly(proto::kUnknownCommandReply.size()),
              proto::kUnknownCommandReply);

    // Silence from here: the server keeps the connection for its ten
    // seconds (still open at nine, by thirteen closed: margins for a loaded
    // machine), then sends its final RST and closes.
    EXPECT_EQ(connection.receiveSome(9s), "");
    EXPECT_FALSE(connection.closed());
    EXPECT_EQ(connection.receiveUntilClosed(4s), "RST");
    EXPECT_TRUE(connection.closed());

    EXPECT_EQ(ts::listDir(dir_.path()), Names{"keep.jpg"});
    EXPECT_EQ(ts::readFile(dir_.file("keep.jpg")), old);
}

// Each case breaks one rule and keeps the others, so the refusal has one possible cause. 1234 adds
// up to 10, so 11 is wrong; 5848901 adds up to 35 and 2147483647 to 46, so those two fail by size
// alone, the first by a single byte.
INSTANTIATE_TEST_SUITE_P(
    UploadRejections, ServerRejectsAtVerdict,
    ::testing::Values(
        RejectCase{"ChecksumMismatch", "keep.jpg", 1234, 11,
                   "upload refused: checksum 11 does not match size 1234, from 127.0.0.1\n"},
        RejectCase{"OneByteOverTheLimit", "keep.jpg", 5848901, 35,
                   "upload refused: 5848901 bytes exceed the limit of 5848900 bytes, from 127.0.0.1\n"},
        RejectCase{"LargestSize", "keep.jpg", INT32_MAX, 46,
                   "upload refused: 2147483647 bytes exceed the limit of 5848900 bytes, from 127.0.0.1\n"},
        RejectCase{"NameOfNoFile", "..", 1234, 10, std::string(kBadNameRefusal)}),
    [](const ::testing::TestParamInfo<RejectCase> &info) { return std::string(info.param.label); });

TEST_F(ServerUpload, RefusesNamesThatNameNoFileOrATemporaryFile)
{
    // The rule applies to what is left after the last slash: "pictures/" and "/" leave an empty
    // name, "../.." leaves "..", and "sub/.incoming-Ab12Cd" leaves a name with the temporary
    // prefix. Size and checksum match in each case, so the name is the only cause.
    const struct {
        const char *label;
        std::string name;
    } cases[] = {
        {"empty", ""},
        {"dot", "."},
        {"dot dot", ".."},
        {"directory only", "pictures/"},
        {"root", "/"},
        {"dot after a directory", "a/."},
        {"dot dot after a directory", "../.."},
        {"temporary prefix alone", ".incoming-"},
        {"temporary file name", ".incoming-Ab12Cd"},
        {"temporary file name after a directory", "sub/.incoming-Ab12Cd"},
    };
    // One server takes all the cases and its stderr text keeps growing, so the refusals are
    // counted. Waiting for the text alone would be satisfied by the line of an earlier case.
    std::size_t refused = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::Connection connection = openSession();
        const MetadataReplies replies = sendMetadata(connection, nameMessage(c.name), 1234, 10);
        EXPECT_EQ(replies.nameReceipt, ts::nameReceipt(c.name));
        EXPECT_EQ(replies.verdict, "RST");
        ++refused;
        EXPECT_TRUE(waitForOccurrences(server_.err(), kBadNameRefusal, refused)) << server_.err().text();
        EXPECT_EQ(ts::listDir(dir_.path()), Names{});
    }
}

// Refused at the first verdict, after the directory parts are dropped: what
// would be hidden, read as options by `rm *`, forge text on a terminal, or
// list as another name.
TEST_F(ServerUpload, RefusesNamesUnsafeToStoreWithTheReason)
{
    const struct {
        const char *label;
        std::string name;
        const char *reason;
    } cases[] = {
        {"login script", ".bashrc", "upload refused: the name begins with '.', from 127.0.0.1\n"},
        {"hidden after a directory", "../.hidden.jpg", "upload refused: the name begins with '.', from 127.0.0.1\n"},
        {"dots", "...", "upload refused: the name begins with '.', from 127.0.0.1\n"},
        {"temporary prefix without its dash", ".incoming", "upload refused: the name begins with '.', from 127.0.0.1\n"},
        {"option look-alike", "-rf.jpg", "upload refused: the name begins with '-', from 127.0.0.1\n"},
        {"option look-alike after a directory", "pics/-x.jpg", "upload refused: the name begins with '-', from 127.0.0.1\n"},
        {"escape sequence", "a\x1b[2Jb.jpg", "upload refused: the name holds a control character, from 127.0.0.1\n"},
        {"newline", "forged\nline.jpg", "upload refused: the name holds a control character, from 127.0.0.1\n"},
        {"tab", "tab\t.jpg", "upload refused: the name holds a control character, from 127.0.0.1\n"},
        {"delete", "del\x7f.jpg", "upload refused: the name holds a control character, from 127.0.0.1\n"},
        {"Latin-1 byte", "caf\xe9.jpg", "upload refused: the name is not valid UTF-8, from 127.0.0.1\n"},
        {"last C1 control", "c1\u009f.jpg", "upload refused: the name holds a control character, from 127.0.0.1\n"},
        {"right-to-left override", "photo\u202egpj.exe",
         "upload refused: the name holds a format character, from 127.0.0.1\n"},
        {"zero width space", "cat\u200b.jpg", "upload refused: the name holds a format character, from 127.0.0.1\n"},
        {"byte order mark", "\ufeffcat.jpg", "upload refused: the name holds a format character, from 127.0.0.1\n"},
        {"soft hyphen", "cat\u00ad.jpg", "upload refused: the name holds a format character, from 127.0.0.1\n"},
        {"line separator", "cat\u2028.jpg",
         "upload refused: the name holds a line or paragraph separator, from 127.0.0.1\n"},
        {"private use", "cat\ue000.jpg", "upload refused: the name holds a private-use character, from 127.0.0.1\n"},
        {"noncharacter", "cat\ufffe.jpg", "upload refused: the name holds a noncharacter, from 127.0.0.1\n"},
        {"Hangul filler", "cat\u3164.jpg", "upload refused: the name holds an invisible character, from 127.0.0.1\n"},
        {"a space alone", " ", "upload refused: the name begins with white space, from 127.0.0.1\n"},
        {"space after the directory", "pics/ cat.jpg",
         "upload refused: the name begins with white space, from 127.0.0.1\n"},
        {"trailing space", "cat.jpg ", "upload refused: the name ends with white space, from 127.0.0.1\n"},
        {"decomposed accent", "cafe\u0301.jpg",
         "upload refused: the name is not in Unicode normalization form C, from 127.0.0.1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t before = occurrences(server_.err().text(), c.reason);
        ts::Connection connection = openSession();
        const std::int32_t size = 1234;
        const MetadataReplies replies = sendMetadata(connection, nameMessage(c.name), size, calcChecksum(size));
        EXPECT_EQ(replies.verdict, "RST");
        EXPECT_TRUE(waitForOccurrences(server_.err(), c.reason, before + 1)) << server_.err().text();
        EXPECT_EQ(ts::listDir(dir_.path()), Names{});
    }
}

TEST_F(ServerUpload, StoresNamesThatOnlyLookLikeRefusedOnes)
{
    const char *names[] = {"x.incoming-1", "incoming-1", "a-b.jpg", "caf\xc3\xa9.jpg",
                           "\xce\xb5\xce\xb9\xce\xba\xcf\x8c\xce\xbd\xce\xb1.jpg", "two words.jpg",
                           "no\u00a0break.jpg", "heart\u2764.jpg"};
    Names expected;
    for (const char *name : names) {
        SCOPED_TRACE(name);
        ts::Connection connection = openSession();
        const std::string image = std::string("image of ") + name;
        EXPECT_EQ(upload(connection, name, image), "ACKACK");
        EXPECT_EQ(ts::readFile(dir_.file(name)), image);
        expected.emplace_back(name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ts::listDir(dir_.path()), expected);
}

TEST_F(ServerUpload, NamesHoldingCommandWordsAreStillNames)
{
    // Sent in one write, "snd_metadata.jpg" puts the command word into the chunk twice in a row,
    // so only the first may be taken off. "quit.jpg" begins with another command's word and
    // "myquit" ends with it.
    const char *names[] = {"quit.jpg", "snd_metadata.jpg", "myquit"};
    const NameWrite ways[] = {NameWrite::WithCommandWord, NameWrite::Separate};
    for (const NameWrite how : ways) {
        for (const char *name : names) {
            SCOPED_TRACE(std::string(name) + (how == NameWrite::Separate ? ", own write" : ", one write"));
            ts::Connection connection = openSession();
            const std::string image = std::string("image of ") + name;
            // The size is taken from the text itself: "image of quit.jpg" is 17 bytes, so its
            // checksum is 1 + 7 = 8.
            const auto size = static_cast<std::int32_t>(image.size());
            const MetadataReplies replies =
                sendMetadata(connection, nameMessage(name), size, calcChecksum(size), how);
            EXPECT_EQ(replies.nameReceipt, ts::nameReceipt(name));
            ASSERT_EQ(replies.verdict, "ACK");
            EXPECT_EQ(sendData(connection, image), "ACK");
            EXPECT_EQ(ts::readFile(dir_.file(name)), image);
            // The second way of sending uses the same names and contents, so a file left by the
            // first would let its read-back succeed without a new store.
            std::filesystem::remove(dir_.file(name));
        }
    }
}

// ---- Names: directory parts and length ----

std::string createdDirectory(const std::string &path)
{
    // Handing the path back lets the directory be made inside a member initializer, before the
    // members declared after it. An existing directory is no error; other failures throw.
    std::filesystem::create_directory(path);
    return path;
}

// The server works in root/work, so a name that escapes its directory shows
// up in root.
class ServerUploadInSubdirectory : public ::testing::Test {
protected:
    // The order of the three members matters: work_ is made inside root_, and server_ is started
    // in work_, so each initializer needs the member before it.
    ts::TempDir root_;
    std::string work_ = createdDirectory(root_.file("work"));
    ts::ServerProcess server_{work_};
};

TEST_F(ServerUploadInSubdirectory, DropsTheDirectoryPartOfTheName)
{
    // A server that followed these paths would write "../x.jpg" and the absolute name into root,
    // and "../../y.jpg" above it. The directories a and a/b don't exist, so "a/b/c.png" can only
    // be stored with its directory part dropped.
    const struct {
        std::string name;
        std::string stored;
    } cases[] = {
        {"../x.jpg", "x.jpg"},
        {"../../y.jpg", "y.jpg"},
        {root_.file("absolute.jpg"), "absolute.jpg"},
        {"a/b/c.png", "c.png"},
        {"./d.gif", "d.gif"},
    };
    Names expected;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ts::Connection connection = openSession();
        const std::string image = "bytes of " + c.name;
        const MetadataReplies replies = sendMetadata(
            connection, nameMessage(c.name), static_cast<std::int32_t>(image.size()),
            calcChecksum(static_cast<std::int32_t>(image.size())));
        EXPECT_EQ(replies.nameReceipt, ts::nameReceipt(c.name)) << "the receipt names what was sent";
        ASSERT_EQ(replies.verdict, "ACK");
        EXPECT_EQ(sendData(connection, image), "ACK");
        // Reading from work_ also covers a name that would land above root, a place the listing of
        // root at the end cannot show.
        EXPECT_EQ(ts::readFile(work_ + "/" + c.stored), image);
        expected.push_back(c.stored);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ts::listDir(work_), expected);
    EXPECT_EQ(ts::listDir(root_.path()), Names{"work"});
}

TEST_F(ServerUpload, KeepsTheNameUpToItsNulAndAtMost199Characters)
{
    // At most 199 characters survive, so 200 of 'd' are kept as 199. Each long name has a letter
    // of its own, which keeps cut names such as the 'c' and 'd' ones apart as files.
    const struct {
        const char *label;
        std::string message;
        std::string kept;
    } cases[] = {
        {"161 characters: the receipt still ends with its newline", nameMessage(std::string(161, 'a')),
         std::string(161, 'a')},
        {"162 characters: the receipt is cut before the newline", nameMessage(std::string(162, 'b')),
         std::string(162, 'b')},
        {"199 characters", nameMessage(std::string(199, 'c')), std::string(199, 'c')},
        {"200 characters", nameMessage(std::string(200, 'd')), std::string(199, 'd')},
        {"250 characters", nameMessage(std::string(250, 'e')), std::string(199, 'e')},
        {"no NUL at all", std::string(300, 'f'), std::string(199, 'f')},
        {"NUL early in a long message", nameMessage("early.jpg") + std::string(400, 'z'), "early.jpg"},
    };
    std::size_t uploads = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::Connection connection = openSession();
        // The size 1 with checksum 1 follows even the message with 400 bytes after its NUL. An ACK
        // shows that those bytes were dropped with the name and not read as the size.
        const MetadataReplies replies = sendMetadata(connection, c.message, 1, 1);
        EXPECT_EQ(replies.nameReceipt, ts::nameReceipt(c.kept));
        ASSERT_EQ(replies.verdict, "ACK");
        EXPECT_EQ(sendData(connection, "x"), "ACK");
        EXPECT_EQ(ts::readFile(dir_.file(c.kept)), "x");
        ++uploads;
        // Waits for this upload's own stored notice before looking at the console, so the metadata
        // notice, which is printed earlier, is surely in the text by then.
        ASSERT_TRUE(waitForOccurrences(server_.out(), kStoredNotice, uploads));
        EXPECT_NE(server_.out().text().find(metadataNotice(c.kept)), std::string::npos)
            << "the notice and the name, each a line of text, on the server's console";
    }
    // Seven cases must leave seven files; two names cut to the same text would leave fewer.
    EXPECT_EQ(ts::listDir(dir_.path()).size(), std::size(cases));
}

// ---- The data phase ----

struct SilenceCase {
    const char *label;
    std::size_t sent; // data bytes sent before the silence
};

void PrintTo(const SilenceCase &c, std::ostream *os) { *os << c.label; }

class ServerUploadSilentSender : public ServerUpload, public ::testing::WithParamInterface<SilenceCase> {};

// Covers a sender that stops after 100 of 1234 bytes and one that sends nothing: both must get the
// same reject at the same time, and the older file of that name must survive.
TEST_P(ServerUploadSilentSender, PartialDataThenSilenceGetsRstAfterFiveSecondsAndTouchesNoFile)
{
    const std::string old = "the previous holiday\n";
    ts::writeFile(dir_.file("holiday.jpg"), old);
    ts::Connection connection = openSession();
    ASSERT_EQ(sendMetadata(connection, nameMessage("holiday.jpg"), 1234, 10).verdict, "ACK");
    if (GetParam().sent > 0) {
        connection.send(ts::randomBytes(GetParam().sent, 5));
    }

    // The wait for data lasts five seconds: no verdict at three, the reject
    // by seven (two seconds' margin for a loaded machine).
    EXPECT_EQ(connection.receiveSome(3s), "") << "no verdict while the wait lasts";
    EXPECT_EQ(connection.receiveExactly(3, 4s), "RST");
    EXPECT_TRUE(server_.out().waitFor(kLessBytesNotice));
    // Checked after the wait for the other notice, when the server has already decided the
    // outcome, so the absence of a stored notice means something.
    EXPECT_EQ(occurrences(server_.out().text(), kStoredNotice), 0U);
    EXPECT_EQ(ts::listDir(dir_.path()), Names{"holiday.jpg"});
    EXPECT_EQ(ts::readFile(dir_.file("holiday.jpg")), old);

    // This reject too leaves the connection its ten seconds for a next line.
    EXPECT_EQ(connection.receiveSome(9s), "");
    EXPECT_FALSE(connection.closed());
    EXPECT_EQ(connection.receiveUntilClosed(4s), "RST");
    EXPECT_TRUE(connection.closed());
}

INSTANTIATE_TEST_SUITE_P(SilentSenders, ServerUploadSilentSender,
                         ::testing::Values(SilenceCase{"PartOfTheData", 100}, SilenceCase{"NoDataAtAll", 0}),
                         [](const ::testing::TestParamInfo<SilenceCase> &info) {
                             return std::string(info.param.label);
                         });

TEST_F(ServerUpload, EndOfStreamDuringTheDataCountsAsAFailedReception)
{
    ts::Connection connection = openSession();
    ASSERT_EQ(sendMetadata(connection, nameMessage("holiday.jpg"), 1234, 10).verdict, "ACK");
    connection.send(ts::randomBytes(100, 5));
    // Closes only the sending half, so the server meets the end of the stream while its answer can
    // still be read.
    connection.shutdownWrite();
    // Exactly one RST and then the close: with no more input possible, there is no ten-second wait
    // for a next line and no second RST, as there is after a silent sender.
    EXPECT_EQ(connection.receiveUntilClosed(), "RST");
    EXPECT_TRUE(connection.closed());
    EXPECT_TRUE(server_.out().waitFor(kLessBytesNotice));
    EXPECT_EQ(ts::listDir(dir_.path()), Names{});
}

TEST_F(ServerUpload, EndOfStreamDuringTheMetadataEndsTheServingProcessWithoutAFile)
{
    // Each stage sends the metadata messages up to some point and ends its
    // stream there; the replies are what arrives before the close.
    const struct {
        // The expected text holds receipts only. Even the last case, where 10 is the right
        // checksum for 1234, gets no verdict, because the verdict waits for one more message from
        // the client.
        const char *label;
        std::vector<std::string> messages;
        std::string replies;
    } cases[] = {
        {"after the command word", {std::string(proto::kSendMetadata)}, ""},
        {"after the name", {"snd_metadata" + nameMessage("lost.jpg")}, ts::nameReceipt("lost.jpg")},
        {"after the size",
         {"snd_metadata" + nameMessage("lost.jpg"), ts::int32Field(1234)},
         ts::nameReceipt("lost.jpg") + ts::numberReceipt(1234)},
        {"after the checksum",
         {"snd_metadata" + nameMessage("lost.jpg"), ts::int32Field(1234), ts::int32Field(10)},
         ts::nameReceipt("lost.jpg") + ts::numberReceipt(1234) + ts::numberReceipt(10)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::Connection connection = openSession();
        std::string replies;
        for (const std::string &message : c.messages) {
            connection.send(message);
            // The bare command word has no receipt of its own.
            if (message != proto::kSendMetadata) {
                // Reading each receipt before the next send keeps the messages in separate chunks;
                // sent back to back, they could reach the server as one.
                replies += connection.receiveExactly(proto::kReceiptSize);
            }
        }
        connection.shutdownWrite();
        // Adds whatever else arrives before the close, so an unexpected verdict would make the
        // comparison fail and not pass unseen.
        replies += connection.receiveUntilClosed();
        EXPECT_TRUE(connection.closed());
        EXPECT_EQ(replies, c.replies);
        EXPECT_EQ(ts::listDir(dir_.path()), Names{});
    }
    // These clients left before any data phase began, so the notice about missing data must not
    // appear for any of them.
    EXPECT_EQ(occurrences(server_.out().text(), kLessBytesNotice), 0U);
    // The listener serves on.
    std::string greeting;
    ts::Connection next = openSession(&greeting);
    EXPECT_EQ(greeting, proto::kGreeting);
}

TEST_F(ServerUpload, SlowSenderThatNeverPausesFiveSecondsIsServedToTheEnd)
{
    const std::string image = "12345678";
    // Longer in all than one wait for data, with one pause of 4.5 seconds:
    // each wait is bounded, not the data phase, and a wait lasts the full
    // five seconds. The whole upload stays well under half a minute.
    const std::chrono::milliseconds pauses[] = {1s, 1s, 1s, 1s, 1s, 1s, 4500ms}; // between the 8 bytes
    // A machine too loaded to keep the pause under five seconds proves
    // nothing when the server then gives up; such a run is made again.
    constexpr int kAttempts = 3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        // A file stored by an earlier attempt must not be there to satisfy the read at the end.
        std::filesystem::remove(dir_.file("slow.jpg"));
        ts::Connection connection = openSession();
        ASSERT_EQ(sendMetadata(connection, nameMessage("slow.jpg"), 8, 8).verdict, "ACK");
        // Longest time the server can have waited for a byte: from the start
        // of the send before it to the end of the send of the byte itself.
        std::chrono::milliseconds longestWait{0};
        // Keeps the largest time seen. It measures up to the moment of the call, so it has to be
        // called after the event that ends the wait.
        const auto waitedSince = [&longestWait](ts::Clock::time_point start) {
            longestWait = std::max(longestWait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    ts::Clock::now() - start));
        };
        auto previousSend = ts::Clock::now();
        std::string verdict;
        for (std::size_t i = 0; i < image.size() && verdict.empty(); ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(pauses[i - 1]);
                // A verdict before the last byte is a verdict too early.
                verdict = connection.receiveSome(0ms);
                waitedSince(previousSend);
                if (!verdict.empty()) {
                    // The added text also keeps an early ACK from equalling "ACK" below, so a
                    // verdict that comes too soon fails whichever it is.
                    verdict += " before byte " + std::to_string(i);
                    break;
                }
            }
            // Taken before the send, because the server may read the byte and begin its next wait
            // while send is still returning. Using the later time could make the wait look shorter
            // than it was.
            const auto sending = ts::Clock::now();
            connection.send(image.substr(i, 1));
            if (i > 0) {
                waitedSince(previousSend);
            }
            previousSend = sending;
        }
        if (verdict.empty()) {
            verdict = connection.receiveExactly(3);
        }
        // Tries again only when the clock shows that a wait may have reached five seconds. A wrong
        // verdict after shorter waits is a real failure and goes on to the check, as does the last
        // attempt in any case.
        if (verdict != "ACK" && longestWait >= 5s && attempt < kAttempts) {
            continue;
        }
        EXPECT_EQ(verdict, "ACK") << "longest wait " << longestWait.count() << " ms";
        EXPECT_EQ(ts::readFile(dir_.file("slow.jpg")), image);
        return;
    }
}

TEST_F(ServerUpload, AfterAStoredUploadTheConnectionWaitsForItsNextLineWithoutTimeOut)
{
    ts::Connection connection = openSession();
    // A reject first: its ten-second wait must not outlast the next upload.
    ASSERT_EQ(sendMetadata(connection, nameMessage("a.jpg"), 1234, 11).verdict, "RST");
    EXPECT_EQ(upload(connection, "a.jpg", "stored"), "ACKACK");
    // Quiet longer than either time-out of an upload: still open.
    EXPECT_EQ(connection.receiveSome(11s), "");
    EXPECT_FALSE(connection.closed());
    connection.send("hello\n");
    EXPECT_EQ(connection.receiveExactly(proto::kUnknownCommandReply.size()),
              proto::kUnknownCommandReply);
    // Only this text is looked for, since stderr is not empty here: the mismatch of 11 against
    // 1234 at the start has logged a refusal.
    EXPECT_EQ(server_.err().text().find("Sended Timeout"), std::string::npos) << server_.err().text();
}

TEST_F(ServerUpload, ReplacesAnExistingFileWhole)
{
    // Longer than the new image of 1234 bytes, so writing over the old file without cutting it
    // would leave a tail that the read-back shows.
    const std::string old = ts::randomBytes(5000, 1);
    ts::writeFile(dir_.file("holiday.jpg"), old);
    // The new file is a new file: a hard link to the old one keeps the old
    // bytes, untouched at every step of the store.
    ts::TempDir elsewhere;
    // A second name for the same inode, kept outside the server's directory. Writing in place
    // would change the bytes seen through it, while replacing the directory entry leaves them
    // alone. A hard link needs both directories on one file system.
    ASSERT_EQ(::link(dir_.file("holiday.jpg").c_str(), elsewhere.file("link.jpg").c_str()), 0);
    const std::string image = ts::randomBytes(1234, 2);
    ts::Connection connection = openSession();
    EXPECT_EQ(upload(connection, "holiday.jpg", image), "ACKACK");
    EXPECT_EQ(ts::readFile(dir_.file("holiday.jpg")), image);
    EXPECT_EQ(ts::listDir(dir_.path()), Names{"holiday.jpg"});
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not thousands of
    // random bytes.
    EXPECT_TRUE(ts::readFile(elsewhere.file("link.jpg")) == old) << "the old file was changed";
}

TEST_F(ServerUpload, AcceptsTheLargestSize)
{
    // Exactly the limit, one byte less than the size refused elsewhere, which shows the limit
    // itself is allowed. Its checksum is 5 + 8 + 4 + 8 + 9 = 34.
    const std::string image = ts::randomBytes(5848900, 3);
    ts::Connection connection = openSession();
    const MetadataReplies replies = sendMetadata(connection, nameMessage("large.jpg"), 5848900, 34);
    ASSERT_EQ(replies.verdict, "ACK");
    EXPECT_EQ(sendData(connection, image, 60s), "ACK");
    EXPECT_TRUE(ts::readFile(dir_.file("large.jpg")) == image) << "stored bytes differ";
    EXPECT_EQ(ts::listDir(dir_.path()), Names{"large.jpg"});
}

TEST_F(ServerUpload, StoresOnlyTheAnnouncedBytesAndTakesTheRestAsCommands)
{
    // The ten announced bytes and a line after them, sent in pieces; each
    // piece is taken by the server before the next goes, so a later read
    // meets the surplus in the same chunk as the last image bytes.
    const struct {
        const char *label;
        std::vector<std::string> pieces;
    } cases[] = {
        {"in one piece", {"0123456789hello\n"}},
        {"surplus with the second half", {"01234", "56789hello\n"}},
        {"surplus with the last byte", {"012345678", "9hello\n"}},
        {"surplus in a piece of its own", {"0123456789", "hello\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(dir_.file("ten.jpg"));
        ts::Connection connection = openSession();
        ASSERT_EQ(sendMetadata(connection, nameMessage("ten.jpg"), 10, 1).verdict, "ACK");
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) {
                ASSERT_TRUE(ts::waitUntilPeerHasRead(connection));
            }
            connection.send(c.pieces[i]);
        }
        EXPECT_EQ(connection.receiveExactly(3 + proto::kUnknownCommandReply.size()),
                  "ACK" + std::string(proto::kUnknownCommandReply));
        EXPECT_EQ(ts::readFile(dir_.file("ten.jpg")), "0123456789");
    }
}

TEST_F(ServerUpload, ConcurrentUploadsUnderOneNameLeaveOneWholeImage)
{
    // 1048576 bytes, well under the limit and large enough that the data cannot pass as one small
    // write.
    constexpr std::int32_t kSize = 1 << 20;
    ts::Connection first = openSession();
    ts::Connection second = openSession();
    // Both connections serve all three rounds, which works because each returns to its commands
    // after a stored upload.
    for (std::uint32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every round and each side has another second argument, so an image left from an earlier
        // round cannot be taken for one of this round's.
        const std::string a = ts::randomBytes(kSize, 100 + round);
        const std::string b = ts::randomBytes(kSize, 200 + round);
        ASSERT_EQ(sendMetadata(first, nameMessage("same.jpg"), kSize, calcChecksum(kSize)).verdict, "ACK");
        ASSERT_EQ(sendMetadata(second, nameMessage("same.jpg"), kSize, calcChecksum(kSize)).verdict, "ACK");
        // All but the last byte on both, then the last bytes back to back, so
        // that both serving processes store at the same time.
        first.send(std::string_view(a).substr(0, kSize - 1));
        second.send(std::string_view(b).substr(0, kSize - 1));
        first.send(std::string_view(a).substr(kSize - 1));
        second.send(std::string_view(b).substr(kSize - 1));
        EXPECT_EQ(first.receiveExactly(3, 30s), "ACK");
        EXPECT_EQ(second.receiveExactly(3, 30s), "ACK");
        // Read only after both verdicts, when neither upload is still to be stored. Either image
        // may be the last one in place, so both are accepted, but only whole.
        const std::string stored = ts::readFile(dir_.file("same.jpg"));
        EXPECT_TRUE(stored == a || stored == b) << "stored " << stored.size() << " bytes, a mix or a cut";
        EXPECT_EQ(ts::listDir(dir_.path()), Names{"same.jpg"});
    }
}

} // namespace
