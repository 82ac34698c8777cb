// The real client's side of uploads against a fake server that records every
// byte it receives.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "Checksum.hpp"
#include "Protocol.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;

// Lowest byte first: 1234 is 0x04D2, so it is passed as D2, 04, 00, 00. The bytes are written by
// hand to pin the wire format without relying on ts::int32Field.
std::string le32(unsigned char b0, unsigned char b1, unsigned char b2, unsigned char b3)
{
    return {static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3)};
}

// What the client prints for the three receipts of an upload.
std::string shownReceipts(std::string_view name, std::int32_t size)
{
    // The order is name, size, checksum. The checksum is taken from the size and not from the
    // image's bytes: 1234 gives 10, 10 gives 1 and 0 gives 0.
    return "\nServer: Metadata succesfully recv!: " + std::string(name) + "\n" +
           "Server: Metadata succesfully recv!: " + std::to_string(size) + "\n" +
           "Server: Metadata succesfully recv!: " + std::to_string(calcChecksum(size)) + "\n";
}

constexpr std::string_view kFirstAckShown =
    "Server sended final ACK(so checksum also okay on Server)...beginning image transmittion!\n";
constexpr std::string_view kSuccessShown = "Image transmittion ended up successfully!\n";
// Shown when RST is the first verdict, before any image data. The same three bytes as the second
// verdict give the other text below, so the client tells them apart by where it stands in the
// exchange.
constexpr std::string_view kFirstRstShown =
    "Server sended RST signal (checksum incorrect)...please repeat image transmittion\n";
constexpr std::string_view kFinalRstShown =
    "Server sended RST signal (not correct number of bytes sended)...please repeat image "
    "transmittion\n";

// Holds one session at a time, a real client joined to a fake server. Tests with several cases
// start a new session for each, so bytes recorded in one never count in the next.
class ClientUpload : public ::testing::Test {
protected:
    // Ends the running session before it builds the next, so two never exist together. The
    // returned reference is good until the next call or the end of the test.
    FakeServerSession &startClient()
    {
        session_.reset();
        session_.emplace(dir_.path());
        return *session_;
    }

    // Declared before the session, so it is destroyed after it: the client is gone before its
    // working directory is.
    ts::TempDir dir_;
    std::optional<FakeServerSession> session_;
};

// The exchange is played one message at a time, each receipt sent after its message has arrived.
// The other tests leave these steps to serveMetadata and take over at the first verdict.
TEST_F(ClientUpload, HappyPathSendsAndShowsEveryMessageExactly)
{
    const std::string image = ts::randomBytes(1234, 21);
    ts::writeFile(dir_.file("cat.jpg"), image);
    FakeServerSession &s = startClient();

    s.type("image cat.jpg\n");
    ASSERT_TRUE(s.waitShown("Enter name: "));
    s.type("holiday\n");
    // 24 bytes: 12 for the command word and 12 for the name message, one more than the 11
    // characters of holiday.jpg.
    EXPECT_EQ(s.receive(24), "snd_metadata" + nameMessage("holiday.jpg"));
    s.reply(ts::nameReceipt("holiday.jpg"));
    EXPECT_EQ(s.receive(4), le32(0xD2, 0x04, 0x00, 0x00));
    s.reply(ts::numberReceipt(1234));
    EXPECT_EQ(s.receive(4), le32(0x0A, 0x00, 0x00, 0x00));
    s.reply(ts::numberReceipt(10));
    // The metadata ends with these five bytes, sent after the third receipt; then the client waits
    // for the first verdict.
    EXPECT_EQ(s.receive(5), "blubb");
    s.reply("ACK");
    EXPECT_EQ(s.receive(1234), image);
    s.reply("ACK");
    ASSERT_TRUE(s.waitShown(kSuccessShown));
    EXPECT_EQ(s.endInput(), 0);

    // The steps above check what arrived when they asked for it. Comparing the whole record, 24 +
    // 4 + 4 + 5 + 1234 = 1271 bytes, also catches a byte sent after the image.
    EXPECT_EQ(s.received(), "snd_metadata" + nameMessage("holiday.jpg") + le32(0xD2, 0x04, 0, 0) +
                                le32(0x0A, 0, 0, 0) + "blubb" + image)
        << "and nothing else";
    // The typed name is not echoed into the output, so the prompt is followed directly by the
    // newline that the client prints before its answer.
    EXPECT_EQ(s.shown(), greetingText() + "Image successfully opened!\n" +
                             "Imagesize: 1234 Bytes\n" + "Enter name: " +
                             "\nName is: holiday.jpg\n" + "Checksum: 10\n" +
                             "Metadata: holiday.jpg | 1234 | 10\n" +
                             shownReceipts("holiday.jpg", 1234) + std::string(kFirstAckShown) +
                             std::string(kSuccessShown));
}

TEST_F(ClientUpload, SendsExactlyTheFileBytesWhateverTheSize)
{
    // An image without data, one of a single byte, the sizes around 65536, and 196625 bytes, which
    // is three times 65536 with a remainder of 17.
    const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 3 * 65536 + 17};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const auto image_size = static_cast<std::int32_t>(size);
        // The size is also the seed, so the content differs from round to round and stale bytes of
        // an earlier image would show.
        const std::string image = ts::randomBytes(size, static_cast<std::uint32_t>(size));
        ts::writeFile(dir_.file("cat.jpg"), image);
        FakeServerSession &s = startClient();
        s.type("image cat.jpg\n");
        ASSERT_TRUE(s.waitShown("Enter name: "));
        s.type("holiday\n");
        s.serveMetadata("holiday.jpg", image_size);
        s.reply("ACK");
        // The final verdict only once the client is in its data phase, so the
        // two verdicts cannot reach it in one read.
        ASSERT_TRUE(s.waitShown(kFirstAckShown));
        // A plain comparison, so that a failure does not print up to 196625 random bytes.
        EXPECT_TRUE(s.receive(size) == image) << "data bytes differ";
        s.reply("ACK");
        ASSERT_TRUE(s.waitShown(kSuccessShown));
        EXPECT_EQ(s.endInput(), 0);
        EXPECT_TRUE(s.received() == "snd_metadata" + nameMessage("holiday.jpg") +
                                        ts::int32Field(image_size) +
                                        ts::int32Field(calcChecksum(image_size)) + "blubb" + image)
            << "received " << s.received().size() << " bytes";
        EXPECT_NE(s.shown().find("Imagesize: " + std::to_string(size) + " Bytes\n"), std::string::npos);
    }
}

TEST_F(ClientUpload, TakesTheAnsweredNameOrTheDefault)
{
    // 25 bytes: with ".jpg" the longest name, in fewer characters.
    std::string twelveAccents = "a";
    for (int i = 0; i < 12; ++i) {
        twelveAccents += "\u00e9";
    }
    const struct {
        const char *label;
        std::string line;
        std::string file;
        std::string answer;
        std::string name;
        std::string shownName;
    } cases[] = {
        {"a name", "image cat.jpg\n", "cat.jpg", "holiday\n", "holiday.jpg", "\nName is: holiday.jpg\n"},
        {"without a newline, at the end of input", "image cat.jpg\n", "cat.jpg", "holiday", "holiday.jpg",
         "\nName is: holiday.jpg\n"},
        {"Windows line ends", "image cat.jpg\r\n", "cat.jpg", "holiday\r\n", "holiday.jpg",
         "\nName is: holiday.jpg\n"},
        {"with a space", "image cat.jpg\n", "cat.jpg", "my trip\n", "my trip.jpg",
         "\nName is: my trip.jpg\n"},
        {"29 characters in all", "image cat.jpg\n", "cat.jpg", std::string(25, 'n') + "\n",
         std::string(25, 'n') + ".jpg", "\nName is: " + std::string(25, 'n') + ".jpg\n"},
        {"29 bytes in all, in 17 characters", "image cat.jpg\n", "cat.jpg", twelveAccents + "\n",
         twelveAccents + ".jpg", "\nName is: " + twelveAccents + ".jpg\n"},
        {"white space inside", "image cat.jpg\n", "cat.jpg", "my\u00a0trip\n", "my\u00a0trip.jpg",
         "\nName is: my\u00a0trip.jpg\n"},
        {"extension after the first dot", "image a.b.c\n", "a.b.c", "holiday\n", "holiday.b.c",
         "\nName is: holiday.b.c\n"},
        {"empty line", "image cat.jpg\n", "cat.jpg", "\n", "image.jpg",
         "No name entered so default is taken: image.jpg\n"},
        {"one byte, at the end of input", "image cat.jpg\n", "cat.jpg", "x", "image.jpg",
         "No name entered so default is taken: image.jpg\n"},
        {"empty line with a Windows line end", "image cat.jpg\n", "cat.jpg", "\r\n", "image.jpg",
         "No name entered so default is taken: image.jpg\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::writeFile(dir_.file(c.file), "0123456789");
        FakeServerSession &s = startClient();
        s.type(c.line);
        ASSERT_TRUE(s.waitShown("Enter name: "));
        s.type(c.answer);
        if (c.answer.back() != '\n') {
            // Piped, a line without its newline ends only with the input.
            s.client().closeStdin();
        }
        s.serveMetadata(c.name, 10);
        s.reply("RST");
        ASSERT_TRUE(s.waitShown(kFirstRstShown));
        // The upload failed, so the session did.
        EXPECT_EQ(s.endInput(), 1);
        EXPECT_EQ(s.received(), "snd_metadata" + nameMessage(c.name) + ts::int32Field(10) +
                                    ts::int32Field(1) + "blubb");
        EXPECT_NE(s.shown().find("Enter name: " + c.shownName + "Checksum: 1\nMetadata: " + c.name +
                                 " | 10 | 1\n"),
                  std::string::npos)
            << s.shown();
        std::filesystem::remove(dir_.file(c.file));
    }
}

TEST_F(ClientUpload, ShowsEachVerdictAndSendsDataOnlyAfterAck)
{
    // Close stands for a server that hangs up where a verdict is due.
    enum class Answer { Ack, Rst, Close };
    const struct {
        const char *label;
        Answer first;
        // Looked at only when the first answer is Ack; in the other rows its value has no effect.
        Answer final;
        bool dataSent;
        // Everything the client prints after the receipts, up to its end. Empty means that it
        // prints nothing more on standard output.
        std::string shownAfterReceipts;
        int status;      // at the end of input, or when the connection is lost
        std::string err; // the line that reports a lost connection
    } cases[] = {
        {"ACK then ACK", Answer::Ack, Answer::Ack, true,
         std::string(kFirstAckShown) + std::string(kSuccessShown), 0, ""},
        {"ACK then RST", Answer::Ack, Answer::Rst, true,
         std::string(kFirstAckShown) + std::string(kFinalRstShown), 1, ""},
        {"ACK then close", Answer::Ack, Answer::Close, true, std::string(kFirstAckShown), 1,
         "client: 127.0.0.1 port 26386: the server closed the connection while waiting for the final verdict; the upload did not "
         "complete\n"},
        {"RST", Answer::Rst, Answer::Close, false, std::string(kFirstRstShown), 1, ""},
        {"close", Answer::Close, Answer::Close, false, "", 1,
         "client: 127.0.0.1 port 26386: the server closed the connection while waiting for the verdict on the metadata; the upload "
         "did not complete\n"},
    };
    const std::string image = ts::randomBytes(1234, 4);
    ts::writeFile(dir_.file("cat.jpg"), image);
    const auto answer = [](FakeServerSession &s, Answer a) {
        if (a == Answer::Close) {
            s.closePeer();
        } else {
            s.reply(a == Answer::Ack ? "ACK" : "RST");
        }
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        FakeServerSession &s = startClient();
        s.type("image cat.jpg\n");
        ASSERT_TRUE(s.waitShown("Enter name: "));
        s.type("holiday\n");
        s.serveMetadata("holiday.jpg", 1234);
        answer(s, c.first);
        // The whole image is taken before the last answer, so a close at this point meets the
        // client waiting for the final verdict, which is what its error line says.
        if (c.first == Answer::Ack) {
            EXPECT_EQ(s.receive(1234), image);
            answer(s, c.final);
        }
        // When the server closes at once there is no text to wait for, and the end of the client
        // is awaited below.
        if (!c.shownAfterReceipts.empty()) {
            ASSERT_TRUE(s.waitShown(c.shownAfterReceipts));
        }
        // Back at the console loop, the end of input gives the session's
        // verdict; a lost connection has ended the client already.
        EXPECT_EQ(s.endInput(), c.status);
        EXPECT_EQ(s.client().err.text(), c.err);
        const std::string metadata = "snd_metadata" + nameMessage("holiday.jpg") +
                                     ts::int32Field(1234) + ts::int32Field(10) + "blubb";
        // After a first RST or a close the record has to stop at blubb: not one image byte may go
        // out before an ACK.
        EXPECT_EQ(s.received(), c.dataSent ? metadata + image : metadata);
        const std::string receipts = shownReceipts("holiday.jpg", 1234);
        const std::size_t at = s.shown().find(receipts);
        // Has to stop the test: with npos the sum in the next line would wrap around and compare
        // from the wrong place.
        ASSERT_NE(at, std::string::npos) << s.shown();
        // Compares all the rest of the output, so a success line after a failed upload would be
        // noticed.
        EXPECT_EQ(s.shown().substr(at + receipts.size()), c.shownAfterReceipts);
    }
}

TEST_F(ClientUpload, BothVerdictsOfAnEmptyImageInOneReadAreBothSeen)
{
    // With no data in between the server sends its two verdicts back to back;
    // the client must not wait for a second one that already arrived.
    const struct {
        const char *label;
        std::string verdicts;
        std::string shown;
        int status;
    } cases[] = {
        {"ACK and ACK", "ACKACK", std::string(kFirstAckShown) + std::string(kSuccessShown), 0},
        {"ACK and RST", "ACKRST", std::string(kFirstAckShown) + std::string(kFinalRstShown), 1},
    };
    // A size of 0 leaves nothing to send between the verdicts, which is what lets both arrive
    // together.
    ts::writeFile(dir_.file("cat.jpg"), "");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        FakeServerSession &s = startClient();
        s.type("image cat.jpg\n");
        ASSERT_TRUE(s.waitShown("Enter name: "));
        s.type("empty\n");
        s.serveMetadata("empty.jpg", 0);
        // Six bytes in one write. The client has to take three as the first verdict and keep the
        // other three for the second.
        s.reply(c.verdicts);
        ASSERT_TRUE(s.waitShown(c.shown)) << s.shown();
        EXPECT_EQ(s.endInput(), c.status);
        EXPECT_EQ(s.received(), "snd_metadata" + nameMessage("empty.jpg") + ts::int32Field(0) +
                                    ts::int32Field(0) + "blubb");
    }
}

TEST_F(ClientUpload, FileChangedAfterCountingSendsAtMostTheCountedBytes)
{
    // The client counts the bytes before it asks for the name; the file is
    // changed while it waits there.
    const std::string counted = ts::randomBytes(1234, 9);
    const struct {
        const char *label;
        std::string changedTo;
        // What goes out is the smaller of the counted size and the file's present one: 1000 bytes
        // after shrinking, and the first 1234 of 2000 after growing.
        std::string sent;
    } cases[] = {
        {"shrunk", counted.substr(0, 1000), counted.substr(0, 1000)},
        {"grown", counted + ts::randomBytes(766, 10), counted},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Written anew each time, because the case before left its changed version behind.
        ts::writeFile(dir_.file("cat.jpg"), counted);
        FakeServerSession &s = startClient();
        s.type("image cat.jpg\n");
        ASSERT_TRUE(s.waitShown("Enter name: "));
        // The prompt has been shown, so the count is already made: the metadata still says 1234 in
        // both cases.
        ts::writeFile(dir_.file("cat.jpg"), c.changedTo);
        s.type("holiday\n");
        s.serveMetadata("holiday.jpg", 1234);
        s.reply("ACK");
        EXPECT_EQ(s.receive(c.sent.size()), c.sent);
        // Whatever else it sends would come now, before any verdict.
        EXPECT_EQ(s.receive(1, 500ms), "");
        // The fake server answers as it is told and does not count, so the grown file gets an RST
        // too, although 1234 bytes were announced and sent.
        s.reply("RST");
        ASSERT_TRUE(s.waitShown(kFinalRstShown));
        EXPECT_EQ(s.endInput(), 1);
        EXPECT_EQ(s.received(), "snd_metadata" + nameMessage("holiday.jpg") + ts::int32Field(1234) +
                                    ts::int32Field(10) + "blubb" + c.sent);
    }
}

TEST_F(ClientUpload, RefusesUploadsItCannotMakeAndSendsNothing)
{
    std::filesystem::create_directory(dir_.file("somedir.d"));
    ts::writeFile(dir_.file("photo.jpeg"), "jpeg bytes");
    ts::writeFile(dir_.file("cat.jpg"), ts::randomBytes(1234, 8));
    ts::writeFile(dir_.file("cat"), "no extension");
    // A named pipe that no one writes: opening it for reading the usual way
    // waits for a writer for ever.
    ASSERT_EQ(::mkfifo(dir_.file("pipe.jpg").c_str(), 0600), 0);
    const std::string opened = "Image successfully opened!\nImagesize: 1234 Bytes\nEnter name: ";
    const std::string longAnswer = std::string(2000, 'n') + " quit\n";
    std::string thirteenAccents;
    for (int i = 0; i < 13; ++i) {
        thirteenAccents += "\u00e9";
    }
    const struct {
        const char *label;
        std::string line;
        std::optional<std::string> answer; // nullopt: end of input at the prompt
        bool prompts;
        std::string shown;
        std::string err = "";
    } cases[] = {
        {"extension of four characters", "image photo.jpeg\n", "", false,
         "The file extension 'jpeg' is too long: at most 3 characters are allowed.\n"},
        {"no file name", "image\n", "", false,
         "usage: image <file>.<extension>, for example image cat.jpg\n"},
        {"no extension", "image cat\n", "", false,
         "usage: image <file>.<extension>, for example image cat.jpg\n"},
        {"missing file", "image missing.jpg\n", "", false,
         "The image file doesn't exists!: missing.jpg \n",
         "client: missing.jpg: No such file or directory\n"},
        {"missing file named with a directory", "image ./gone/missing.jpg\n", "", false,
         "The image file doesn't exists!: ./gone/missing.jpg \n",
         "client: ./gone/missing.jpg: No such file or directory\n"},
        {"a directory", "image somedir.d\n", "", false,
         "Not sent: somedir.d is a directory; only a regular file can be uploaded.\n"},
        {"a named pipe", "image pipe.jpg\n", "", false,
         "Not sent: pipe.jpg is a named pipe; only a regular file can be uploaded.\n"},
        {"name of 30 characters", "image cat.jpg\n", std::string(26, 'n') + "\n", true,
         opened + "\nThe name '" + std::string(26, 'n') +
             ".jpg' is too long: an upload name has at most 29 bytes, extension included.\n"},
        {"name of 30 bytes in 17 characters", "image cat.jpg\n", thirteenAccents + "\n", true,
         opened + "\nThe name '" + thirteenAccents +
             ".jpg' is too long: an upload name has at most 29 bytes, extension included.\n"},
        {"an answer longer than a console line, ending in quit", "image cat.jpg\n", longAnswer, true,
         opened + "\nThe name '" + std::string(1024, 'n') +
             ".jpg' is too long: an upload name has at most 29 bytes, extension included.\n"},
        {"a format character", "image cat.jpg\n", "photo\u202egpj\n", true,
         opened + "\nThe name 'photo\\xe2\\x80\\xaegpj.jpg' holds a format character: the server stores no "
                  "such name.\n"},
        {"a zero width space", "image cat.jpg\n", "cat\u200b\n", true,
         opened + "\nThe name 'cat\\xe2\\x80\\x8b.jpg' holds a format character: the server stores no such "
                  "name.\n"},
        {"a Hangul filler alone", "image cat.jpg\n", "\u3164\n", true,
         opened + "\nThe name '\u3164.jpg' holds an invisible character: the server stores no such name.\n"},
        {"white space first", "image cat.jpg\n", " holiday\n", true,
         opened + "\nThe name ' holiday.jpg' begins with white space: the server stores no such name.\n"},
        {"a decomposed accent", "image cat.jpg\n", "cafe\u0301\n", true,
         opened + "\nThe name 'cafe\u0301.jpg' is not in Unicode normalization form C: the server stores no "
                  "such name.\n"},
        {"a name with a directory part", "image cat.jpg\n", "pics/holiday\n", true,
         opened + "\nThe name 'pics/holiday.jpg' holds a '/': an upload name names a file, not a "
                  "directory.\n"},
        {"end of input at the name prompt", "image cat.jpg\n", std::nullopt, true,
         opened + "\nNo name entered before the end of input: upload abandoned.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        FakeServerSession &s = startClient();
        s.type(c.line);
        if (c.prompts) {
            ASSERT_TRUE(s.waitShown("Enter name: "));
            if (c.answer) {
                s.type(*c.answer);
            }
        }
        if (c.answer) {
            ASSERT_TRUE(s.waitShown(c.shown)) << s.shown();
        }
        // Nothing of the answer reached the console loop: the client still
        // runs, and its end of input reports the failed upload.
        EXPECT_TRUE(s.client().running());
        EXPECT_EQ(s.endInput(), 1);
        EXPECT_EQ(s.shown(), greetingText() + c.shown);
        EXPECT_EQ(s.client().err.text(), c.err);
        EXPECT_EQ(s.received(), "") << "nothing may reach the server";
    }
}

TEST_F(ClientUpload, OpensExactlyTheTypedPathAndSplitsOnlyTheFileName)
{
    // The client runs in work/; the files lie around it.
    std::filesystem::create_directories(dir_.file("work/my.pics"));
    std::filesystem::create_directories(dir_.file("pics"));
    const struct {
        const char *label;
        std::string line;
        std::string file; // below the test's directory
        // Shows where the name was split: my.pics/cat.png has to give holiday.png, so the dot in
        // the directory does not count, and the leading dots of ..cat.gif do not begin an
        // extension either.
        std::string name; // stored under, for the answer "holiday"
    } cases[] = {
        {"leading ./", "image ./cat.png\n", "work/cat.png", "holiday.png"},
        {"leading ../", "image ../pics/cat.png\n", "pics/cat.png", "holiday.png"},
        {"a dot in a directory name", "image my.pics/cat.png\n", "work/my.pics/cat.png", "holiday.png"},
        {"a second space begins the name", "image  cat.jpg\n", "work/ cat.jpg", "holiday.jpg"},
        {"leading dots of the file name", "image ..cat.gif\n", "work/..cat.gif", "holiday.gif"},
        {"a Windows line end", "image cat.jpg\r\n", "work/cat.jpg", "holiday.jpg"},
    };
    // Counts up from 50, so each case has an image of its own and opening another file would show
    // in the bytes.
    std::uint32_t seed = 50;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string image = ts::randomBytes(777, seed++);
        ts::writeFile(dir_.file(c.file), image);
        // Done by hand because startClient runs the client in the test's own directory, while the
        // relative paths here are meant to be read from work.
        session_.reset();
        session_.emplace(dir_.file("work"));
        FakeServerSession &s = *session_;
        s.type(c.line);
        ASSERT_TRUE(s.waitShown("Enter name: ")) << s.shown();
        s.type("holiday\n");
        s.serveMetadata(c.name, 777);
        s.reply("ACK");
        EXPECT_EQ(s.receive(777), image) << "the bytes of " << c.file;
        s.reply("ACK");
        ASSERT_TRUE(s.waitShown(kSuccessShown));
        EXPECT_EQ(s.endInput(), 0);
        EXPECT_EQ(s.received(), "snd_metadata" + nameMessage(c.name) + ts::int32Field(777) +
                                    ts::int32Field(calcChecksum(777)) + "blubb" + image);
        // Without this, work/cat.png or another earlier file could be opened by mistake in a later
        // case instead of being missing.
        std::filesystem::remove(dir_.file(c.file));
    }
}

} // namespace
