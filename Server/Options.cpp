#include "Options.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <getopt.h>

#include "log/LogBudget.hpp"
#include "log/LogText.hpp"

namespace server {
namespace {

enum OptionId : int {
    kHelp = 1000,
    kVersion,
    kIdleTimeout,
    kMaxConnections,
    kMaxPerAddress,
    kMinUploadRate,
    kProxyProtocolFrom,
    kSourcePrefix,
    kNetworkPrefix,
    kMaxPerNetwork,
    kYieldAfter,
    kProxyHeaderMax,
    kAgentPort,
    kLogTimestamps,
    kListen,
    kLogBudget,
    kRequireClientCertificate,
};

// Plain decimal digits only: a sign, a space or a unit would make the value
// mean something other than what the operator read in the manual.
bool parseCount(const char *text, std::int64_t &value)
{
    // An empty value, as in "--idle-timeout=", would otherwise pass the loop untouched and count
    // as 0, which turns a limit off.
    if (text == nullptr || *text == '\0') {
        return false;
    }
    std::int64_t result = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        // The limit is tested after every digit, so the 64-bit result never exceeds ten times
        // INT_MAX plus 9 and cannot overflow, however long the text. For "2147483648" the first
        // nine digits give 214748364, the last makes 2147483648, one above INT_MAX, and it is
        // refused. Leading zeros are accepted: "007" is 7.
        result = result * 10 + (*p - '0');
        if (result > INT_MAX) {
            return false;
        }
    }
    // Written only on success, so a refused text leaves the caller's value as it was.
    value = result;
    return true;
}

std::string programName(const char *program)
{
    // argv[0] is the caller's choice and may be null or empty; messages still need a name to begin
    // with.
    if (program == nullptr || *program == '\0') {
        return "server";
    }
    const char *slash = std::strrchr(program, '/');
    return slash == nullptr ? program : slash + 1;
}

// Starts from a fresh ParsedOptions, so values accepted before the bad argument are dropped and
// the result holds only defaults and the message.
ParsedOptions refuse(std::string error)
{
    ParsedOptions parsed;
    parsed.action = OptionsAction::Fail;
    parsed.error = std::move(error);
    return parsed;
}

} // namespace

ParsedOptions parseOptions(int argc, char *const argv[])
{
    static const struct option kLongOptions[] = {
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {"idle-timeout", required_argument, nullptr, kIdleTimeout},
        {"max-connections", required_argument, nullptr, kMaxConnections},
        {"max-per-address", required_argument, nullptr, kMaxPerAddress},
        {"min-upload-rate", required_argument, nullptr, kMinUploadRate},
        {"proxy-protocol-from", required_argument, nullptr, kProxyProtocolFrom},
        {"source-prefix", required_argument, nullptr, kSourcePrefix},
        {"network-prefix", required_argument, nullptr, kNetworkPrefix},
        {"max-per-network", required_argument, nullptr, kMaxPerNetwork},
        {"yield-after", required_argument, nullptr, kYieldAfter},
        {"proxy-header-max", required_argument, nullptr, kProxyHeaderMax},
        {"agent-port", required_argument, nullptr, kAgentPort},
        {"log-timestamps", no_argument, nullptr, kLogTimestamps},
        {"listen", required_argument, nullptr, kListen},
        {"log-budget", required_argument, nullptr, kLogBudget},
        {"require-client-certificate", no_argument, nullptr, kRequireClientCertificate},
        {nullptr, 0, nullptr, 0},
    };
    ParsedOptions parsed;
    // getopt keeps its place in globals; 0 starts a fresh scan, so the parser
    // can be called more than once in one process.
    optind = 0;
    opterr = 0;
    for (;;) {
        int index = 0;
        // -h and -V as the client takes them.
        const int id = ::getopt_long(argc, argv, ":hV", kLongOptions, &index);
        if (id == -1) {
            break;
        }
        std::int64_t value = 0;
        switch (id) {
        case 'h':
        case kHelp:
            parsed.action = OptionsAction::Help;
            return parsed;
        case 'V':
        case kVersion:
            parsed.action = OptionsAction::Version;
            return parsed;
        case kIdleTimeout:
        case kMaxConnections:
        case kMaxPerAddress:
        case kMaxPerNetwork:
        case kYieldAfter:
        case kMinUploadRate:
        case kProxyHeaderMax:
        case kLogBudget:
            if (!parseCount(optarg, value)) {
                return refuse(std::string{"option '--"} + kLongOptions[index].name +
                              "' needs a whole number from 0 to " + std::to_string(INT_MAX) +
                              ", not '" + optarg + "'");
            }
            if (id == kIdleTimeout) {
                parsed.options.idleTimeoutSeconds = static_cast<int>(value);
            } else if (id == kMaxConnections) {
                parsed.options.maxConnections = static_cast<int>(value);
            } else if (id == kMaxPerAddress) {
                parsed.options.maxPerAddress = static_cast<int>(value);
            } else if (id == kMaxPerNetwork) {
                parsed.options.maxPerNetwork = static_cast<int>(value);
            } else if (id == kYieldAfter) {
                parsed.options.yieldAfterSeconds = static_cast<int>(value);
            } else if (id == kProxyHeaderMax) {
                parsed.options.proxyHeaderMax = static_cast<int>(value);
            } else if (id == kLogBudget) {
                parsed.options.logBudgetBytes = value == 0 ? SIZE_MAX : static_cast<std::size_t>(value);
            } else {
                parsed.options.minUploadRate = value;
            }
            break;
        case kProxyProtocolFrom:
            if (!parseNetworks(optarg, parsed.options.proxyProtocolFrom)) {
                return refuse(std::string{"option '--proxy-protocol-from' needs "
                                          "ADDRESS[/PREFIX][,...] with IPv4 or IPv6 addresses, "
                                          "not '"} +
                              optarg + "'");
            }
            break;
        case kSourcePrefix:
        case kNetworkPrefix:
            if (!parseSourcePrefix(optarg, id == kSourcePrefix ? parsed.options.sourcePrefix
                                                               : parsed.options.networkPrefix)) {
                return refuse(std::string{"option '--"} + kLongOptions[index].name +
                              "' needs IPV4BITS:IPV6BITS, 1 to 32 and 1 to 128, not '" + optarg + "'");
            }
            break;
        case kAgentPort:
            // The service port's own number would never bind.
            if (!parseCount(optarg, value) || value < 1 || value > 65535 || value == 26386) {
                return refuse(std::string{"option '--agent-port' needs a TCP port from 1 to 65535 "
                                          "other than the service port 26386, not '"} +
                              optarg + "'");
            }
            parsed.options.agentPort = static_cast<int>(value);
            break;
        case kLogTimestamps:
            parsed.options.logTimestamps = true;
            break;
        case kRequireClientCertificate:
            parsed.options.requireClientCertificate = true;
            break;
        case kListen:
            if (!parseListenAddresses(optarg, parsed.options.listen)) {
                return refuse(std::string{"option '--listen' needs ADDRESS[,ADDRESS]... with IPv4 or IPv6 "
                                          "addresses, each once, not '"} +
                              optarg + "'");
            }
            break;
        case ':':
            return refuse(std::string{"option '"} + argv[optind - 1] + "' needs a value");
        default:
            // A short option is named by its letter: it may stand among
            // others in one word. (A long one leaves 0 or its id.)
            if (optopt > 0 && optopt < 128) {
                return refuse(std::string{"invalid option '-"} + static_cast<char>(optopt) + "'");
            }
            return refuse(std::string{"invalid option '"} + argv[optind - 1] + "'");
        }
    }
    if (optind < argc) {
        return refuse(std::string{"unexpected argument '"} + argv[optind] +
                      "': the server takes options only");
    }
    // Only a trusted balancer's header can say that a certificate verified:
    // without one, every connection would be refused.
    if (parsed.options.requireClientCertificate && parsed.options.proxyProtocolFrom.empty()) {
        return refuse("option '--require-client-certificate' needs '--proxy-protocol-from': only a trusted "
                      "balancer can say that a client's certificate verified");
    }
    return parsed;
}

std::string usageText(const char *program)
{
    const ServerOptions defaults;
    const std::string logShare = std::to_string(kLogBytesPerMinute / (std::size_t{1024} * 1024));
    return "usage: " + programName(program) +
           " [OPTION]...\n"
           "Waits on TCP port 26386 and stores uploaded images in the working directory.\n"
           "\n"
           "  --listen=ADDRESS[,ADDRESS]...\n"
           "                             listen on these addresses only (default: every\n"
           "                             address, IPv4 and IPv6)\n"
           "  --idle-timeout=SECONDS     close a connection silent this long outside an\n"
           "                             upload (default " +
           std::to_string(defaults.idleTimeoutSeconds) +
           ")\n"
           "  --max-connections=N        connections served at once (default " +
           std::to_string(defaults.maxConnections) +
           ")\n"
           "  --max-per-address=N        connections from one source block at once\n"
           "                             (default " +
           std::to_string(defaults.maxPerAddress) +
           ")\n"
           "  --source-prefix=IPV4BITS:IPV6BITS\n"
           "                             the leading bits of an address that name its\n"
           "                             source block (default " +
           std::to_string(defaults.sourcePrefix.ipv4Bits) + ":" +
           std::to_string(defaults.sourcePrefix.ipv6Bits) +
           ")\n"
           "  --max-per-network=N        connections from one network at once (default " +
           std::to_string(defaults.maxPerNetwork) +
           ")\n"
           "  --network-prefix=IPV4BITS:IPV6BITS\n"
           "                             the leading bits that name an address's network,\n"
           "                             a block of blocks (default " +
           std::to_string(defaults.networkPrefix.ipv4Bits) + ":" +
           std::to_string(defaults.networkPrefix.ipv6Bits) +
           ")\n"
           "  --yield-after=SECONDS      a full server ends a connection for a newcomer\n"
           "                             only once it has been quiet this long (default " +
           std::to_string(defaults.yieldAfterSeconds) +
           ")\n"
           "  --min-upload-rate=BYTES    least average rate of an upload's data, in bytes\n"
           "                             per second, after its first 30 s (default " +
           std::to_string(defaults.minUploadRate) +
           ")\n"
           "  --proxy-protocol-from=ADDRESS[/PREFIX][,...]\n"
           "                             balancers whose connections begin with a PROXY\n"
           "                             protocol header (default: none)\n"
           "  --require-client-certificate\n"
           "                             serve only clients whose certificate a trusted\n"
           "                             balancer verified (its PROXY header says so);\n"
           "                             close every other connection unserved\n"
           "  --proxy-header-max=BYTES   the most a version 2 PROXY header may carry after\n"
           "                             its 16-byte block; longer ones are dropped\n"
           "                             (default " +
           std::to_string(defaults.proxyHeaderMax) +
           "; 0: the protocol's 65535)\n"
           "  --agent-port=PORT          answer a balancer's agent check on this port:\n"
           "                             'up 100%', '0%' while stopping, 'down' while the\n"
           "                             working directory cannot take a file (default: off)\n"
           "  --log-timestamps           begin every line of the log with its time, RFC 3339\n"
           "                             in UTC to the millisecond (default: off)\n"
           "  --log-budget=BYTES         what the whole log may take in a minute; past it\n"
           "                             lines are counted, not written, and one line a\n"
           "                             minute says how many (default " +
           std::to_string(defaults.logBudgetBytes) +
           ")\n"
           "  -h, --help                 show this text and exit\n"
           "  -V, --version              show the version and exit\n"
           "\n"
           "0 turns a limit off. What one source block's clients cause in the log is\n"
           "at most " +
           logShare + " MiB a minute, within the whole log's budget; the rest is counted\n"
           "and summarised. A stored upload's line is always written.\n";
}

std::string refusalLine(const char *program, std::string_view reason)
{
    // The closing newline is added after the reason is escaped, so it stays a real line end.
    const std::string name = programName(program);
    return name + ": " + escapeClientBytes(reason) + " (try '" + name + " --help')\n";
}

} // namespace server
