#pragma once

#include "Engine/SSTPWire.h"

#include <optional>
#include <string>
#include <vector>

namespace tavro::test {

// SSTPPeer is the server side of an SSTP call, scripted but honest: it
// answers the HTTP request, the call set-up, LCP, MS-CHAPv2 (checking the
// client's NT response against its password and proving it knows the
// password in its Success), and IPCP with a fixed address and DNS server.
// Feed it what the client sends; it returns what the server answers.
class SSTPPeer {
public:
    struct Options {
        std::string hashUser = "alice";
        std::string password = "secret";
        std::string httpAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n";
        std::string ip = "10.0.0.5";
        std::string dns = "10.0.0.1";
        bool answerIPCP = true; // false: the login succeeds but no address comes
        bool holdLogin = false; // the answer to the login waits for releaseLogin (a second factor)
        Bytes certDER;          // the certificate the server presented, for the crypto binding
        std::uint8_t hashes = 0x02; // the crypto binding's hash bitmask: bit 0 SHA-1, bit 1 SHA-256
        // IPV6CP: unanswered (a server that drops it), Protocol-Rejected, or
        // opened, with a Router Advertisement answering each solicitation
        // (prefix ipv6Prefix/64, RDNSS ipv6DNS for 600 s).
        enum class IPv6 { silent, reject, carry } ipv6 = IPv6::silent;
    };
    static constexpr const char* ipv6Prefix = "2001:db8:1::";
    static constexpr const char* ipv6DNS = "2001:db8:1::53";

    explicit SSTPPeer(Options options);

    // receive takes bytes from the client and returns the server's answer.
    Bytes receive(ByteView fromClient);

    // releaseLogin is the held answer to the login, once it was asked for;
    // empty before that and after the first call.
    Bytes releaseLogin();

    // goSilent makes the server take everything and answer nothing.
    void goSilent() { silent_ = true; }

    // Packets the server can send on its own.
    static Bytes ipPacket(ByteView datagram);
    static Bytes callAbort();
    static Bytes callDisconnect();
    static Bytes lcpTerminateRequest(const std::string& reason = {});

    bool loginChecked() const { return loginChecked_; }
    bool callConnectedSeen() const { return callConnectedSeen_; }
    // Whether the Call Connected carried this server's nonce, the hash of
    // Options::certDER and a compound MAC under the key both ends derive.
    bool callConnectedValid() const { return callConnectedValid_; }
    bool disconnectSeen() const { return disconnectSeen_; }
    const std::vector<Bytes>& datagrams() const { return datagrams_; }
    // The message types of the client's control packets, in order.
    const std::vector<std::uint16_t>& controlTypes() const { return controlTypes_; }
    // The client's IPV6CP Configure-Requests and Router Solicitations.
    int ipv6cpRequests() const { return ipv6cpRequests_; }
    int solicitations() const { return solicitations_; }
    // The identifiers of the client's LCP Echo-Requests, in order.
    const std::vector<std::uint8_t>& echoIds() const { return echoIds_; }
    // The codes of the client's other LCP packets, in order.
    const std::vector<std::uint8_t>& lcpCodes() const { return lcpCodes_; }

private:
    void handle(const SSTPPacket& p, Bytes& out);
    void handlePPP(std::uint16_t proto, ByteView info, Bytes& out);
    bool checkBinding(ByteView pkt) const;

    Options opt_;
    std::string header_;
    bool httpDone_ = false;
    SSTPReader reader_;
    Bytes authChal_;
    bool challengeSent_ = false;
    bool loginChecked_ = false;
    bool callConnectedSeen_ = false;
    bool callConnectedValid_ = false;
    Bytes nonce_;
    Bytes ntResp_;
    bool disconnectSeen_ = false;
    std::vector<Bytes> datagrams_;
    std::vector<std::uint16_t> controlTypes_;
    std::vector<std::uint8_t> echoIds_;
    std::vector<std::uint8_t> lcpCodes_;
    Bytes heldLogin_;
    bool silent_ = false;
    int ipv6cpRequests_ = 0;
    bool ipv6cpAsked_ = false;
    int solicitations_ = 0;
};

} // namespace tavro::test
