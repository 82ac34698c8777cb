#include "listen/RefusalLines.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include <netinet/in.h>

#include "log/Log.hpp"
#include "log/LogText.hpp"

namespace server {
namespace {

constexpr const char kForkRefusalPrefix[] = "server: busy: refused connection from ";
constexpr const char kForkRefusalReason[] = ": no serving process could be started\n";

} // namespace

void refuseUncertified(ListenerState &state, const PeerAddress &client, const PeerAddress *balancer,
                       std::string_view why)
{
    char line[2 * INET6_ADDRSTRLEN + 200];
    RelayedClient relayed;
    relayed.address = client.text;
    relayed.port = client.port;
    if (balancer != nullptr) {
        relayed.balancer = balancer->text;
        relayed.balancerPort = balancer->port;
    }
    const std::string reason = std::string{why} + " (--require-client-certificate)";
    const std::size_t length = formatRefusedConnectionLine(line, sizeof line, relayed, reason);
    logAbout(state.log, blockOf(client, state.prefixes.block), LogStream::Out, {line, length});
}

// Its line on the stack: a failed fork may have found the heap spent. In a
// room of its own, apart from the accept's path, so that its buffer (room
// for a certificate's name) never deepens the stack of a connection that
// is served.
void logForkRefusal(ListenerState &state, const PeerAddress &peer, const PlaceKeys &keys)
{
    char certificate[kMaxCertificateText + 1];
    (void)formatCertificate(certificate, sizeof certificate, keys.certificate);
    char line[sizeof kForkRefusalPrefix + INET6_ADDRSTRLEN + sizeof certificate + sizeof kForkRefusalReason];
    const int length = std::snprintf(line, sizeof line, "%s%s%s%s", kForkRefusalPrefix, peer.text, certificate,
                                     kForkRefusalReason);
    if (length > 0) {
        logAbout(state.log, keys.block, LogStream::Err,
                 {line, std::min(static_cast<std::size_t>(length), sizeof line - 1)}, keys.certificate);
    }
}

} // namespace server
