// The real client uploading to the real server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Protocol.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;
using Names = std::vector<std::string>;

// Each test gets its own server, client and pair of empty directories, so a listing of the
// server's directory can be compared whole. The tests drive the client only through its standard
// input, and judge by both consoles, the stored files and the exit status.
class ClientToServer : public ::testing::Test {
protected:
    // The server is a member and so already constructed when this runs, which gives the client
    // something to connect to. Without the greeting the fatal assertion keeps the test body from
    // running.
    void SetUp() override
    {
        ts::ProcessOptions options;
        // Upload lines name bare files such as "cat.jpg", which the client finds only because it
        // runs in this directory.
        options.workingDirectory = clientDir_.path();
        client_.emplace(std::vector<std::string>{ts::clientBinary(), "127.0.0.1"}, options);
        ASSERT_TRUE(client_->out.waitFor(greetingText())) << client_->out.text();
    }

    // Types the upload line and the name, each once the client asks for it.
    void startUpload(const std::string &line, const std::string &answer)
    {
        // The output keeps the prompts of earlier uploads, so they are counted before the line is
        // written. On a third upload the count is 2 and the wait is for 3; waiting for just any
        // prompt would return at once.
        const std::size_t prompts = occurrences(client_->out.text(), "Enter name: ");
        client_->writeStdin(line);
        ASSERT_TRUE(waitForOccurrences(client_->out, "Enter name: ", prompts + 1)) << client_->out.text();
        client_->writeStdin(answer);
    }

    ts::TempDir clientDir_;
    // Must stay declared before the server, which takes its path on construction. Destruction runs
    // in reverse, so the client and server go before their directories.
    ts::TempDir serverDir_;
    ts::ServerProcess server_{serverDir_.path()};
    std::optional<ts::Process> client_;
};

TEST_F(ClientToServer, UploadShowsEveryStepOnBothConsolesAndStoresTheFile)
{
    // The checksum is made from the byte count alone, so the 10 expected below goes with 1234
    // whatever the random bytes are. A change of size must be carried into both consoles' texts.
    const std::string image = ts::randomBytes(1234, 31);
    ts::writeFile(clientDir_.file("cat.jpg"), image);
    startUpload("image cat.jpg\n", "holiday\n");
    ASSERT_TRUE(client_->out.waitFor("Image transmittion ended up successfully!\n")) << client_->out.text();
    ASSERT_TRUE(server_.out().waitFor(kStoredNotice));
    // End of input is what ends the client. Waiting for its exit also means its output is complete
    // before it is compared whole.
    client_->closeStdin();
    EXPECT_EQ(client_->waitExit(), 0);

    EXPECT_EQ(ts::readFile(serverDir_.file("holiday.jpg")), image);
    // The exact listing also shows that no temporary file and no "cat.jpg" was left: the answer
    // gives the stem, the local file the extension.
    EXPECT_EQ(ts::listDir(serverDir_.path()), Names{"holiday.jpg"});
    EXPECT_EQ(client_->out.text(),
              greetingText() + "Image successfully opened!\n" + "Imagesize: 1234 Bytes\n" +
                  "Enter name: " + "\nName is: holiday.jpg\n" + "Checksum: 10\n" +
                  "Metadata: holiday.jpg | 1234 | 10\n" +
                  "\nServer: Metadata succesfully recv!: holiday.jpg\n" +
                  "Server: Metadata succesfully recv!: 1234\n" +
                  "Server: Metadata succesfully recv!: 10\n" +
                  "Server sended final ACK(so checksum also okay on Server)...beginning image "
                  "transmittion!\n" +
                  "Image transmittion ended up successfully!\n");
    const std::string result = "stored holiday.jpg, 1234 bytes, from 127.0.0.1\n";
    // The server is still running, so its last expected line has to arrive before the whole text
    // is compared.
    ASSERT_TRUE(server_.out().waitFor(result)) << server_.out().text();
    EXPECT_EQ(server_.out().text(), serverStartText() + connectionNotice() + metadataNotice("holiday.jpg") +
                                        std::string(kStoredNotice) + result);
}

TEST_F(ClientToServer, AnsweredNameQuitIsStoredLikeAnyOther)
{
    ts::writeFile(clientDir_.file("cat.jpg"), "cat bytes");
    startUpload("image cat.jpg\n", "quit\n");
    ASSERT_TRUE(client_->out.waitFor("Image transmittion ended up successfully!\n")) << client_->out.text();
    EXPECT_EQ(ts::readFile(serverDir_.file("quit.jpg")), "cat bytes");
    client_->closeStdin();
    EXPECT_EQ(client_->waitExit(), 0);
}

TEST_F(ClientToServer, LargestImageArrivesByteForByte)
{
    // Exactly the limit named in the refusal message of the next test, which goes one byte over
    // it.
    const std::string image = ts::randomBytes(5848900, 32);
    ts::writeFile(clientDir_.file("big.png"), image);
    startUpload("image big.png\n", "stored\n");
    ASSERT_TRUE(client_->out.waitFor("Image transmittion ended up successfully!\n", 60s))
        << client_->out.text();
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(ts::readFile(serverDir_.file("stored.png")) == image) << "stored bytes differ";
    EXPECT_EQ(ts::listDir(serverDir_.path()), Names{"stored.png"});
    client_->closeStdin();
    EXPECT_EQ(client_->waitExit(), 0);
}

TEST_F(ClientToServer, ImageOverTheLimitIsRefusedBeforeAnythingIsSent)
{
    ts::writeFile(clientDir_.file("big.png"), ts::randomBytes(5848901, 33));
    // Written directly, since startUpload would wait for a name prompt that a refused image never
    // brings.
    client_->writeStdin("image big.png\n");
    ASSERT_TRUE(client_->out.waitFor(
        "The image file is too large to send: big.png: the server stores at most 5848900 bytes\n"))
        << client_->out.text();
    // From a pipe the refused line still takes its answer line, as a script
    // writes it; back at the console on a connection still in step, the
    // next upload works.
    client_->writeStdin("big\n");
    ts::writeFile(clientDir_.file("small.png"), "small");
    startUpload("image small.png\n", "stored\n");
    ASSERT_TRUE(client_->out.waitFor("Image transmittion ended up successfully!\n")) << client_->out.text();
    ASSERT_TRUE(server_.out().waitFor(kStoredNotice));
    client_->closeStdin();
    // The refused upload makes the session's status 1.
    EXPECT_EQ(client_->waitExit(), 1);
    // One prompt and one metadata exchange for two upload lines show that the refusal came before
    // either.
    EXPECT_EQ(occurrences(client_->out.text(), "Enter name: "), 1U);
    EXPECT_EQ(occurrences(server_.out().text(), "Getting metadata"), 1U);
    EXPECT_EQ(ts::listDir(serverDir_.path()), Names{"stored.png"});
}

TEST_F(ClientToServer, FileThatShrankAfterCountingEndsWithTheByteCountRst)
{
    // An older file under the target name shows whether a failed upload disturbs what was stored.
    ts::writeFile(serverDir_.file("holiday.jpg"), "the old holiday");
    ts::writeFile(clientDir_.file("cat.jpg"), ts::randomBytes(1234, 34));
    // The steps of startUpload are spelled out because the file has to change between the prompt
    // and the answer.
    const std::size_t prompts = occurrences(client_->out.text(), "Enter name: ");
    client_->writeStdin("image cat.jpg\n");
    ASSERT_TRUE(waitForOccurrences(client_->out, "Enter name: ", prompts + 1));
    // By the prompt the client has counted 1234 bytes; only 1000 are left to send, so the server
    // ends up 234 short.
    ts::writeFile(clientDir_.file("cat.jpg"), ts::randomBytes(1000, 34));
    client_->writeStdin("holiday\n");
    ASSERT_TRUE(client_->out.waitFor("Server sended RST signal (not correct number of bytes "
                                     "sended)...please repeat image transmittion\n",
                                     15s))
        << client_->out.text();
    EXPECT_TRUE(server_.out().waitFor(kLessBytesNotice));
    EXPECT_EQ(ts::listDir(serverDir_.path()), Names{"holiday.jpg"});
    EXPECT_EQ(ts::readFile(serverDir_.file("holiday.jpg")), "the old holiday");
    client_->closeStdin();
    EXPECT_EQ(client_->waitExit(), 1);
}

TEST_F(ClientToServer, EmptyImagesOneAfterAnother)
{
    // The server sends both verdicts of an empty image back to back; the
    // client must still see the upload through, every time.
    ts::writeFile(clientDir_.file("empty.jpg"), "");
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE("upload " + std::to_string(i));
        startUpload("image empty.jpg\n", "e" + std::to_string(i) + "\n");
        // Success lines pile up in the output, so upload 3 is done only when the third one
        // appears.
        ASSERT_TRUE(waitForOccurrences(client_->out, "Image transmittion ended up successfully!\n",
                                       static_cast<std::size_t>(i)))
            << client_->out.text();
        EXPECT_EQ(ts::readFile(serverDir_.file("e" + std::to_string(i) + ".jpg")), "");
    }
    client_->closeStdin();
    EXPECT_EQ(client_->waitExit(), 0);
    // Five entries show that each upload made a file of its own, which comparing contents with an
    // empty string shows less plainly, and that no temporary stayed.
    EXPECT_EQ(ts::listDir(serverDir_.path()).size(), 5U);
}

} // namespace
