#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Options.hpp"

using server::OptionsAction;
using server::ParsedOptions;

namespace {

// Puts a program name in front, as argv[0], and a null pointer behind the last word, which the
// count leaves out, as main receives them. The words are taken by value because argv needs
// writable characters. The pointers refer into the strings, so words must not grow once the loop
// has started: a reallocation could move the characters.
ParsedOptions parse(std::vector<std::string> words)
{
    words.insert(words.begin(), "/usr/bin/imgxfer-server");
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return server::parseOptions(static_cast<int>(words.size()), argv.data());
}

TEST(ServerOptions, NoArgumentsServeWithTheDefaults)
{
    const ParsedOptions parsed = parse({});
    EXPECT_EQ(parsed.action, OptionsAction::Serve);
    EXPECT_EQ(parsed.options.idleTimeoutSeconds, 300);
    EXPECT_EQ(parsed.options.maxConnections, 1024);
    EXPECT_EQ(parsed.options.maxPerAddress, 128);
    EXPECT_EQ(parsed.options.minUploadRate, 1024);
    EXPECT_TRUE(parsed.options.proxyProtocolFrom.empty());
    EXPECT_EQ(parsed.options.sourcePrefix.ipv4Bits, 32U);
    EXPECT_EQ(parsed.options.sourcePrefix.ipv6Bits, 64U);
    EXPECT_EQ(parsed.options.networkPrefix.ipv4Bits, 24U);
    EXPECT_EQ(parsed.options.networkPrefix.ipv6Bits, 48U);
    EXPECT_EQ(parsed.options.maxPerNetwork, 256);
    EXPECT_EQ(parsed.options.yieldAfterSeconds, 60);
    EXPECT_EQ(parsed.options.proxyHeaderMax, 4096);
    EXPECT_EQ(parsed.options.agentPort, 0) << "the agent check is off by default";
    EXPECT_FALSE(parsed.options.logTimestamps);
    EXPECT_TRUE(parsed.options.listen.empty()) << "every address by default";
    EXPECT_FALSE(parsed.options.requireClientCertificate);
}

// Only a trusted balancer can vouch for a certificate: without one the
// option would refuse every connection, so the command line is refused.
TEST(ServerOptions, RequiringAClientCertificateNeedsATrustedBalancer)
{
    const ParsedOptions behind = parse({"--require-client-certificate", "--proxy-protocol-from=127.0.0.1"});
    ASSERT_EQ(behind.action, OptionsAction::Serve) << behind.error;
    EXPECT_TRUE(behind.options.requireClientCertificate);
    const ParsedOptions alone = parse({"--require-client-certificate"});
    EXPECT_EQ(alone.action, OptionsAction::Fail);
    EXPECT_EQ(alone.error, "option '--require-client-certificate' needs '--proxy-protocol-from': only a trusted "
                           "balancer can say that a client's certificate verified");
    EXPECT_EQ(parse({"--require-client-certificate=yes", "--proxy-protocol-from=127.0.0.1"}).action,
              OptionsAction::Fail);
}

// Each address in its own family, in the order given, as it was written.
TEST(ServerOptions, ListenTakesAddressesOfEitherFamily)
{
    const ParsedOptions parsed = parse({"--listen=127.0.0.1,[::1],2001:db8::7,0.0.0.0"});
    ASSERT_EQ(parsed.action, OptionsAction::Serve) << parsed.error;
    const struct {
        bool ipv6;
        std::vector<unsigned char> start;
        std::string text;
    } expected[] = {
        {false, {127, 0, 0, 1}, "127.0.0.1"},
        {true, {0, 0, 0, 0}, "::1"},
        {true, {0x20, 0x01, 0x0d, 0xb8}, "2001:db8::7"},
        {false, {0, 0, 0, 0}, "0.0.0.0"},
    };
    ASSERT_EQ(parsed.options.listen.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const server::ListenAddress &got = parsed.options.listen[i];
        EXPECT_EQ(got.ipv6, expected[i].ipv6) << expected[i].text;
        EXPECT_EQ(got.text, expected[i].text);
        EXPECT_TRUE(std::equal(expected[i].start.begin(), expected[i].start.end(), got.address)) << got.text;
    }
    EXPECT_EQ(parsed.options.listen[1].address[15], 1);
    EXPECT_EQ(parsed.options.listen[2].address[15], 7);
}

TEST(ServerOptions, LogTimestampsTakesNoValue)
{
    const ParsedOptions parsed = parse({"--log-timestamps"});
    ASSERT_EQ(parsed.action, OptionsAction::Serve) << parsed.error;
    EXPECT_TRUE(parsed.options.logTimestamps);
    EXPECT_EQ(parse({"--log-timestamps=yes"}).action, OptionsAction::Fail);
}

TEST(ServerOptions, SourceAndNetworkPrefixesTakeBothFamiliesBits)
{
    const ParsedOptions parsed = parse({"--source-prefix=24:48", "--network-prefix", "16:32"});
    ASSERT_EQ(parsed.action, OptionsAction::Serve) << parsed.error;
    EXPECT_EQ(parsed.options.sourcePrefix.ipv4Bits, 24U);
    EXPECT_EQ(parsed.options.sourcePrefix.ipv6Bits, 48U);
    EXPECT_EQ(parsed.options.networkPrefix.ipv4Bits, 16U);
    EXPECT_EQ(parsed.options.networkPrefix.ipv6Bits, 32U);
}

// Covers both ends of the accepted range, 1 and 65535. The values just outside it and the service
// port 26386 are in the table of refusals; 0 is refused there because it stands for the check
// being off.
TEST(ServerOptions, TheAgentPortTakesAnyPortButTheServicePort)
{
    EXPECT_EQ(parse({"--agent-port=26387"}).options.agentPort, 26387);
    EXPECT_EQ(parse({"--agent-port", "1"}).options.agentPort, 1);
    EXPECT_EQ(parse({"--agent-port=65535"}).options.agentPort, 65535);
}

TEST(ServerOptions, EachLimitTakesItsValueInEitherSpelling)
{
    const ParsedOptions parsed = parse({"--idle-timeout=60", "--max-connections", "10",
                                        "--max-per-address=0", "--min-upload-rate=2048",
                                        "--proxy-header-max", "512", "--max-per-network=0",
                                        "--yield-after", "5"});
    ASSERT_EQ(parsed.action, OptionsAction::Serve) << parsed.error;
    EXPECT_EQ(parsed.options.idleTimeoutSeconds, 60);
    EXPECT_EQ(parsed.options.maxConnections, 10);
    EXPECT_EQ(parsed.options.maxPerAddress, 0);
    EXPECT_EQ(parsed.options.maxPerNetwork, 0);
    EXPECT_EQ(parsed.options.yieldAfterSeconds, 5);
    EXPECT_EQ(parsed.options.minUploadRate, 2048);
    EXPECT_EQ(parsed.options.proxyHeaderMax, 512);
}

TEST(ServerOptions, HelpAndVersionWinWhereverTheyStandInEitherSpelling)
{
    EXPECT_EQ(parse({"--help"}).action, OptionsAction::Help);
    EXPECT_EQ(parse({"-h"}).action, OptionsAction::Help);
    EXPECT_EQ(parse({"--max-connections=5", "--version"}).action, OptionsAction::Version);
    EXPECT_EQ(parse({"--max-connections=5", "-V"}).action, OptionsAction::Version);
    EXPECT_EQ(parse({"-V", "--bogus"}).action, OptionsAction::Version);
}

TEST(ServerOptions, AnythingElseIsRefusedWithItsReason)
{
    struct Case {
        std::vector<std::string> words;
        std::string reasonMentions;
    };
    const Case cases[] = {
        {{"--port=1"}, "--port=1"},
        {{"-x"}, "invalid option '-x'"},
        {{"-v"}, "invalid option '-v'"},
        {{"-H"}, "invalid option '-H'"},
        {{"--helpme"}, "--helpme"},
        {{"--help=yes"}, "--help=yes"},
        {{"uploads"}, "uploads"},
        {{"--idle-timeout"}, "--idle-timeout"},
        {{"--idle-timeout="}, "idle-timeout"},
        {{"--idle-timeout=-1"}, "-1"},
        {{"--max-connections=1e3"}, "1e3"},
        {{"--max-per-address= 5"}, " 5"},
        {{"--min-upload-rate=2147483648"}, "2147483648"},
        {{"--proxy-protocol-from=balancer"}, "balancer"},
        {{"--source-prefix=64"}, "64"},
        {{"--source-prefix=33:64"}, "33:64"},
        {{"--network-prefix=24"}, "'--network-prefix' needs IPV4BITS:IPV6BITS"},
        {{"--network-prefix=0:48"}, "0:48"},
        {{"--max-per-network=-1"}, "'--max-per-network' needs a whole number"},
        {{"--yield-after=1m"}, "'--yield-after' needs a whole number"},
        {{"--proxy-header-max=4k"}, "4k"},
        {{"--agent-port=0"}, "agent-port"},
        {{"--agent-port=65536"}, "65536"},
        {{"--agent-port=26386"}, "26386"},
        {{"--agent-port=http"}, "http"},
        {{"--listen=localhost"}, "localhost"},
        {{"--listen="}, "listen"},
        {{"--listen=127.0.0.1,"}, "127.0.0.1,"},
        {{"--listen=10.0.0.0/8"}, "10.0.0.0/8"},
        {{"--listen=[127.0.0.1]"}, "[127.0.0.1]"},
        {{"--listen=::1,[::1]"}, "each once"},
    };
    for (const Case &c : cases) {
        const ParsedOptions parsed = parse(c.words);
        EXPECT_EQ(parsed.action, OptionsAction::Fail) << c.words.front();
        EXPECT_NE(parsed.error.find(c.reasonMentions), std::string::npos)
            << c.words.front() << ": " << parsed.error;
    }
}

TEST(ServerOptions, UsageNamesTheProgramAsCalledAndEveryOption)
{
    const std::string usage = server::usageText("/usr/bin/imgxfer-server");
    EXPECT_EQ(usage.rfind("usage: imgxfer-server ", 0), 0U) << usage;
    for (const char *option : {"--idle-timeout=SECONDS", "--max-connections=N", "--max-per-address=N",
                               "--min-upload-rate=BYTES", "--proxy-protocol-from=ADDRESS",
                               "--source-prefix=IPV4BITS:IPV6BITS", "--max-per-network=N",
                               "--network-prefix=IPV4BITS:IPV6BITS", "--yield-after=SECONDS",
                               "--proxy-header-max=BYTES", "-h, --help", "-V, --version",
                               "--agent-port=PORT", "--log-timestamps", "--listen=ADDRESS[,ADDRESS]...", "--log-budget=BYTES", "--require-client-certificate", "--help",
                               "--version"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(server::usageText("./build/dev/server").rfind("usage: server ", 0), 0U);
}

// A refused command line is one line however odd the argument: a newline or
// a terminal control byte in it is spelt out, and the line points at --help
// under the name the program was called by.
TEST(ServerOptions, RefusalIsOneLinePointingAtHelp)
{
    struct Case {
        std::string program;
        std::string reason;
        std::string line;
    };
    // The newline inside the quoted option comes out as a backslash and an n, so the refusal stays
    // one line. An empty program name falls back to server, in the prefix and in the hint alike.
    const Case cases[] = {
        {"/usr/bin/imgxfer-server", "invalid option '--bogus'",
         "imgxfer-server: invalid option '--bogus' (try 'imgxfer-server --help')\n"},
        {"./server", "invalid option '--a\nserver: waiting for connections...'",
         "server: invalid option '--a\\nserver: waiting for connections...' (try 'server --help')\n"},
        {"server", "unexpected argument '\x1b[2J'", "server: unexpected argument '\\x1b[2J' (try 'server --help')\n"},
        {"", "invalid option '-h'", "server: invalid option '-h' (try 'server --help')\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(server::refusalLine(c.program.c_str(), c.reason), c.line);
    }
}

struct NetworkCase {
    std::string list;
    std::vector<std::string> inside;
    std::vector<std::string> outside;
};

// Addresses in the form an IPv6 socket reports: IPv4 peers IPv4-mapped.
std::vector<unsigned char> addressOf(const std::string &text)
{
    // Uses parseNetworks itself as the converter: a single address without a prefix is a list of
    // one network. If parsing fails and leaves the list empty, at(0) throws instead of reading
    // past the end.
    std::vector<server::Network> one;
    EXPECT_TRUE(server::parseNetworks(text, one)) << text;
    return {one.at(0).address, one.at(0).address + 16};
}

TEST(TrustedNetworks, MatchEveryAddressOfTheirPrefixAndNoOther)
{
    const NetworkCase cases[] = {
        {"192.0.2.10", {"192.0.2.10"}, {"192.0.2.11", "::ffff:c000:20b", "2001:db8::1"}},
        {"192.0.2.0/24", {"192.0.2.0", "192.0.2.255", "::ffff:192.0.2.7"}, {"192.0.3.1", "10.0.0.1"}},
        {"10.1.2.3/0", {"10.9.9.9", "255.255.255.255"}, {"2001:db8::1"}},
        {"172.16.0.0/12", {"172.31.255.255"}, {"172.32.0.0", "172.15.255.255"}},
        {"2001:db8::/32", {"2001:db8:ffff::1"}, {"2001:db9::1", "192.0.2.1"}},
        {"::1", {"::1"}, {"::2", "127.0.0.1"}},
        {"fd00::/7", {"fd12::1", "fc00::1"}, {"fe80::1"}},
        {"192.0.2.1,2001:db8::5/128", {"192.0.2.1", "2001:db8::5"}, {"192.0.2.2", "2001:db8::6"}},
    };
    for (const NetworkCase &c : cases) {
        std::vector<server::Network> networks;
        ASSERT_TRUE(server::parseNetworks(c.list, networks)) << c.list;
        for (const std::string &text : c.inside) {
            const std::vector<unsigned char> bytes = addressOf(text);
            unsigned char address[16];
            std::copy(bytes.begin(), bytes.end(), address);
            EXPECT_TRUE(server::inNetworks(address, networks)) << text << " in " << c.list;
        }
        for (const std::string &text : c.outside) {
            const std::vector<unsigned char> bytes = addressOf(text);
            unsigned char address[16];
            std::copy(bytes.begin(), bytes.end(), address);
            EXPECT_FALSE(server::inNetworks(address, networks)) << text << " not in " << c.list;
        }
    }
}

TEST(TrustedNetworks, MalformedListsAreRefused)
{
    // An empty item spoils the whole list, so a trailing comma is refused as well as an empty
    // text. Host names are not looked up, and a prefix may not exceed 32 bits for IPv4 or 128 for
    // IPv6.
    for (const char *list : {"", ",", "192.0.2.1,", "192.0.2.1/33", "192.0.2.1/", "192.0.2.1/-1",
                             "::1/129", "::1/1000", "192.0.2", "host.example", "192.0.2.1 /24",
                             "192.0.2.1/24/8"}) {
        std::vector<server::Network> networks;
        EXPECT_FALSE(server::parseNetworks(list, networks)) << list;
    }
}

} // namespace
