// The client driven from a script against the real server: a whole script
// piped in one write behaves as typed lines, and the exit status at the end
// of input tells whether every upload of the session was stored.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Protocol.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;

// Matched by exact text in the client's output, so a changed wording in the client shows up here
// as zero successes.
constexpr std::string_view kSuccessShown = "Image transmittion ended up successfully!\n";

struct ScriptCase {
    // gtest builds the test's name from the label, so it has to be unique within the table and
    // hold only letters, digits and underscores.
    const char *label;
    std::string script; // written to the client's input in one write, then closed
    // One failed upload makes it 1 for the whole session, even when a later one is stored, as in
    // AMissingFileThenAStoredOne.
    int status;
    std::vector<std::string> stored; // what the server's directory holds afterwards
    // How often the client claims success. It is checked apart from the server's directory, so a
    // claim without a file fails, and so does a file without a claim.
    std::size_t successes;
};

// gtest finds this overload through the type of its argument; without it a failing row would be
// printed as the raw bytes of the struct.
void PrintTo(const ScriptCase &c, std::ostream *os) { *os << c.label; }

// gtest builds a new fixture for each row, so a file stored by one script cannot satisfy the check
// of another.
class ClientScript : public ::testing::TestWithParam<ScriptCase> {
protected:
    ts::TempDir serverDir_;
    ts::TempDir clientDir_;
};

TEST_P(ClientScript, WholeScriptInOneWriteAndTheSessionsStatus)
{
    const ScriptCase &c = GetParam();
    const std::string image = ts::randomBytes(3000, 17);
    ts::writeFile(clientDir_.file("a.jpg"), image);
    // One byte over the limit is the smallest size to be refused. The cast comes before the + 1,
    // so the sum is made in std::size_t.
    ts::writeFile(clientDir_.file("huge.jpg"), std::string(static_cast<std::size_t>(proto::kMaxImageSize) + 1, 'x'));
    // A directory whose name has a valid extension: the name passes, so the refusal has to come
    // from what the path is.
    ASSERT_EQ(::mkdir(clientDir_.file("pics.jpg").c_str(), 0700), 0);
    // Declared before the client, so on an early return the client is destroyed first and the
    // server outlives it.
    ts::ServerProcess server(serverDir_.path());
    ts::ProcessOptions options;
    // The scripts name their files without a directory, so the client has to run where they lie.
    options.workingDirectory = clientDir_.path();
    ts::Process client({ts::clientBinary(), "localhost"}, options);
    client.writeStdin(c.script);
    client.closeStdin();
    // An empty result means the client was still running after 20 seconds; the test stops there,
    // because the next line reads the value.
    const std::optional<int> status = client.waitExit(20s);
    ASSERT_TRUE(status.has_value()) << client.out.text();
    EXPECT_EQ(*status, c.status) << client.out.text() << client.err.text();
    EXPECT_EQ(occurrences(client.out.text(), kSuccessShown), c.successes) << client.out.text();
    // rfind with position 0 can match at the start alone, so this checks that the output begins
    // with the greeting.
    EXPECT_EQ(client.out.text().rfind(greetingText(), 0), 0U);
    // The server is a process of its own, and its notices may come after the client's exit.
    // Looking at the directory without this wait would be a race.
    ASSERT_TRUE(waitForOccurrences(server.out(), kStoredNotice, c.stored.size()));
    // The listing is compared as a whole, so an unexpected extra file fails too.
    EXPECT_EQ(ts::listDir(serverDir_.path()), c.stored);
    for (const std::string &name : c.stored) {
        // Compared inside EXPECT_TRUE so that a difference does not print 3000 random bytes.
        EXPECT_TRUE(ts::readFile(serverDir_.file(name)) == image) << name << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ClientScript,
    ::testing::Values(
        ScriptCase{"OneUpload", "image a.jpg\nholiday\n", 0, {"holiday.jpg"}, 1},
        ScriptCase{"UploadsAndLines", "hello\nimage a.jpg\nholiday\nshutdown\nimage a.jpg\n\n", 0,
                   {"holiday.jpg", "image.jpg"}, 2},
        ScriptCase{"WindowsLineEnds", "image a.jpg\r\nholiday\r\nhello\r\n", 0, {"holiday.jpg"}, 1},
        ScriptCase{"LastLineWithoutNewline", "image a.jpg\nholiday", 0, {"holiday.jpg"}, 1},
        ScriptCase{"OnlyLines", "hello\nthere\n", 0, {}, 0},
        ScriptCase{"NothingAtAll", "", 0, {}, 0},
        ScriptCase{"QuitAfterAStoredUpload", "image a.jpg\nholiday\nquit\nimage a.jpg\nlost\n", 1,
                   {"holiday.jpg"}, 1},
        ScriptCase{"AMissingFile", "image missing.jpg\n", 1, {}, 0},
        ScriptCase{"AMissingFileThenAStoredOne", "image missing.jpg\nlost\nimage a.jpg\nholiday\n", 1,
                   {"holiday.jpg"}, 1},
        // A refused image line takes the line after it as its answer, as a
        // name it would have been: the script stays in step.
        ScriptCase{"AnAnswerThatLooksLikeQuit", "image missing.png\nequity_chart\nimage a.jpg\nholiday\nafter\n", 1,
                   {"holiday.jpg"}, 1},
        ScriptCase{"AnAnswerAfterAFileTooLarge", "image huge.jpg\nquitclaim\nimage a.jpg\nholiday\n", 1,
                   {"holiday.jpg"}, 1},
        ScriptCase{"AnAnswerAfterADirectory", "image pics.jpg\nquitclaim\nimage a.jpg\nholiday\n", 1,
                   {"holiday.jpg"}, 1},
        ScriptCase{"AnAnswerAfterALineWithoutExtension", "image a\nquitclaim\nimage a.jpg\nholiday\n", 1,
                   {"holiday.jpg"}, 1},
        ScriptCase{"ANameThatIsNotSafe", "image a.jpg\n-rf\nimage a.jpg\n.bashrc\nimage a.jpg\nholiday\n", 1,
                   {"holiday.jpg"}, 1},
        ScriptCase{"AStoredOneThenAMissingFile", "image a.jpg\nholiday\nimage missing.jpg\n", 1,
                   {"holiday.jpg"}, 1},
        ScriptCase{"AFileTooLarge", "image huge.jpg\n", 1, {}, 0},
        ScriptCase{"ANameRefused", "image a.jpg\npics/holiday\nimage a.jpg\nholiday\n", 1,
                   {"holiday.jpg"}, 1},
        ScriptCase{"NoNameBeforeTheEnd", "image a.jpg\n", 1, {}, 0}),
    [](const ::testing::TestParamInfo<ScriptCase> &info) { return std::string(info.param.label); });

} // namespace

namespace {

// The one-command form: the files of the command line uploaded in turn over
// one connection, one line for each on standard output (stored) or
// standard error (not), and status 0 only when every one was stored.
struct CommandCase {
    const char *label;
    std::vector<std::string> arguments; // after the host
    int status;
    // The complete standard output, not a part of it: a greeting or prompt in this form of the
    // client would fail the test.
    std::string out;
    std::string err;
    std::vector<std::string> stored;
};

void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.label; }

// File names of 29 and of 30 bytes, the longest an upload name may have and
// one more, each in 17 characters.
std::string accents(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "\u00e9";
    }
    return text;
}
const std::string kLongestName = "a" + accents(12) + ".jpg";
const std::string kOneByteTooMany = accents(13) + ".jpg";

class ClientCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ClientCommand, EachFileStoredOrReportedInTurn)
{
    const CommandCase &c = GetParam();
    ts::TempDir serverDir;
    ts::TempDir clientDir;
    const std::string image = ts::randomBytes(3000, 23);
    ts::writeFile(clientDir.file("a.jpg"), image);
    ASSERT_EQ(::mkdir(clientDir.file("sub").c_str(), 0700), 0);
    ts::writeFile(clientDir.file("sub/b.png"), image);
    ts::writeFile(clientDir.file("-x.jpg"), image);
    ts::writeFile(clientDir.file(".hidden.jpg"), image);
    ts::writeFile(clientDir.file("noext"), image);
    for (const std::string &name : {kLongestName, kOneByteTooMany, std::string("cafe\u0301.jpg"),
                                    std::string("cat\u200b.jpg"), std::string("cat.jp ")}) {
        ts::writeFile(clientDir.file(name), image);
    }
    ts::writeFile(clientDir.file("huge.jpg"), std::string(static_cast<std::size_t>(proto::kMaxImageSize) + 1, 'x'));
    ts::ServerProcess server(serverDir.path());
    ts::ProcessOptions options;
    options.workingDirectory = clientDir.path();
    options.stdinFromPipe = false;
    std::vector<std::string> argv{ts::clientBinary(), "localhost"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ts::Process client(argv, options);
    const std::optional<int> status = client.waitExit(20s);
    ASSERT_TRUE(status.has_value()) << client.out.text();
    EXPECT_EQ(*status, c.status) << client.err.text();
    EXPECT_EQ(client.out.text(), c.out);
    EXPECT_EQ(client.err.text(), c.err);
    ASSERT_TRUE(waitForOccurrences(server.out(), kStoredNotice, c.stored.size()));
    EXPECT_EQ(ts::listDir(serverDir.path()), c.stored);
    for (const std::string &name : c.stored) {
        EXPECT_TRUE(ts::readFile(serverDir.file(name)) == image) << name << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ClientCommand,
    ::testing::Values(
        CommandCase{"OneFile", {"a.jpg"}, 0, "a.jpg: stored as a.jpg, 3000 bytes\n", "", {"a.jpg"}},
        CommandCase{"UnderItsOwnFileName", {"sub/b.png", "a.jpg"}, 0,
                    "sub/b.png: stored as b.png, 3000 bytes\na.jpg: stored as a.jpg, 3000 bytes\n", "",
                    {"a.jpg", "b.png"}},
        CommandCase{"UnderAGivenName", {"--name=holiday", "sub/b.png"}, 0,
                    "sub/b.png: stored as holiday.png, 3000 bytes\n", "", {"holiday.png"}},
        CommandCase{"AMissingFileAndTheNextStillSent", {"missing.jpg", "a.jpg"}, 1,
                    "a.jpg: stored as a.jpg, 3000 bytes\n", "client: missing.jpg: No such file or directory\n",
                    {"a.jpg"}},
        CommandCase{"ANameThatBeginsWithADash", {"--", "-x.jpg", "a.jpg"}, 1, "a.jpg: stored as a.jpg, 3000 bytes\n",
                    "client: -x.jpg: the name -x.jpg begins with '-': the server stores no such name\n", {"a.jpg"}},
        CommandCase{"AHiddenName", {".hidden.jpg"}, 1, "",
                    "client: .hidden.jpg: the name .hidden.jpg begins with '.': the server stores no such name\n", {}},
        CommandCase{"AGivenNameThatIsNotSafe", {"--name=.profile", "a.jpg"}, 1, "",
                    "client: a.jpg: the name .profile.jpg begins with '.': the server stores no such name\n", {}},
        CommandCase{"NoExtension", {"noext", "a.jpg"}, 1, "a.jpg: stored as a.jpg, 3000 bytes\n",
                    "client: noext: has no extension: the server stores an image under a name with one\n", {"a.jpg"}},
        CommandCase{"ADirectory", {"sub.d/", "sub"}, 1, "",
                    "client: sub.d/: has no extension: the server stores an image under a name with one\n"
                    "client: sub: has no extension: the server stores an image under a name with one\n",
                    {}},
        CommandCase{"TooLarge", {"huge.jpg", "a.jpg"}, 1, "a.jpg: stored as a.jpg, 3000 bytes\n",
                    "client: huge.jpg: too large to send: the server stores at most 5848900 bytes\n", {"a.jpg"}},
        CommandCase{"AFileNameOf29Bytes", {kLongestName}, 0,
                    kLongestName + ": stored as " + kLongestName + ", 3000 bytes\n", "", {kLongestName}},
        CommandCase{"AFileNameOf30Bytes", {kOneByteTooMany, "a.jpg"}, 1, "a.jpg: stored as a.jpg, 3000 bytes\n",
                    "client: " + kOneByteTooMany + ": the name " + kOneByteTooMany +
                        " is too long: an upload name has at most 29 bytes, extension included\n",
                    {"a.jpg"}},
        CommandCase{"AGivenNameOf29Bytes", {"--name=a" + accents(12), "a.jpg"}, 0,
                    "a.jpg: stored as " + kLongestName + ", 3000 bytes\n", "", {kLongestName}},
        CommandCase{"AGivenNameOf30Bytes", {"--name=" + accents(13), "a.jpg"}, 1, "",
                    "client: a.jpg: the name " + kOneByteTooMany +
                        " is too long: an upload name has at most 29 bytes, extension included\n",
                    {}},
        CommandCase{"AFileNameDecomposed", {"cafe\u0301.jpg"}, 1, "",
                    "client: cafe\u0301.jpg: the name cafe\u0301.jpg is not in Unicode normalization form C: the "
                    "server stores no such name\n",
                    {}},
        CommandCase{"AFileNameWithAFormatCharacter", {"cat\u200b.jpg"}, 1, "",
                    "client: cat\\xe2\\x80\\x8b.jpg: the name cat\\xe2\\x80\\x8b.jpg holds a format character: "
                    "the server stores no such name\n",
                    {}},
        CommandCase{"AFileNameEndingInWhiteSpace", {"cat.jp "}, 1, "",
                    "client: cat.jp : the name cat.jp  ends with white space: the server stores no such name\n", {}},
        CommandCase{"AGivenNameBeginningWithWhiteSpace", {"--name= holiday", "a.jpg"}, 1, "",
                    "client: a.jpg: the name  holiday.jpg begins with white space: the server stores no such name\n",
                    {}},
        CommandCase{"AGivenNameWithWhiteSpaceInside", {"--name=my trip", "a.jpg"}, 0,
                    "a.jpg: stored as my trip.jpg, 3000 bytes\n", "", {"my trip.jpg"}}),
    [](const ::testing::TestParamInfo<CommandCase> &info) { return std::string(info.param.label); });

} // namespace
