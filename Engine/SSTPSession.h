#pragma once

// The client side of one SSTP call over one TLS connection: the HTTP request
// that opens the channel, the SSTP call, PPP (LCP, MS-CHAPv2, IPCP), the
// crypto-binding Call Connected, echo answers, IPv4 in both directions and
// the endings of the call, the server's and its own. A state machine without
// I/O, timers or clocks: the owner moves bytes and times the waits the
// session names, the session answers with bytes and events.

#include "Engine/Bytes.h"
#include "Engine/SSTPWire.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tavro {

// ipv4String joins the decimal value of each byte with "." (a dotted quad
// for four bytes).
std::string ipv4String(ByteView bytes);

// ipv4Bytes reads a dotted quad. Empty pieces are dropped and pieces that are
// not a decimal number from 0 to 255 are skipped; the result is the values
// read when there are exactly four, otherwise nothing.
std::optional<Bytes> ipv4Bytes(const std::optional<std::string>& text);

class SSTPSession : public std::enable_shared_from_this<SSTPSession> {
public:
    // Credentials and link parameters of one call; never changed.
    struct Config {
        std::string username;            // sent in the CHAP Name field and shown in the log
        std::string hashUser;            // enters the MS-CHAPv2 challenge hash (no domain)
        std::string password;            // account password; never logged
        std::vector<std::string> routes; // handed through to the Connected event
        std::int64_t mtu = 1400;         // the LCP Maximum-Receive-Unit (low 16 bits sent)
        // Negotiate IPV6CP once IPCP is open and carry IPv6: for an owner
        // whose device takes IPv6. Without it IPV6CP gets a Protocol-Reject.
        bool ipv6 = false;
    };

    // Events, in declaration order.
    struct Log {
        std::string text; // a progress line for the connection log
    };
    struct Connected {
        std::string ip;                  // this end's address, dotted; empty if none was learned
        std::vector<std::string> dns;    // DNS servers learned from IPCP
        std::vector<std::string> routes; // Config::routes unchanged
    };
    struct IPPacket {
        // One IPv4 datagram from the server, its version nibble 4, or once
        // IPV6CP is open too an IPv6 one, its nibble 6 (frames carrying
        // anything else are dropped): a view into the bytes fed or
        // the session's buffer, valid until the feed that reported it
        // returns (a feed from inside a callback may end it sooner).
        ByteView packet;
    };
    struct AuthFailed {
        std::string message; // "authentication failed: ..."
    };
    struct Aborted {
        std::string message; // "server aborted (code N)"
        // The server's Call Abort, answered with this end's own: the
        // protocol document keeps the connection for its second abort
        // timer (1 s) so the answer arrives, sending nothing more, then
        // closes it.
        bool answered = false;
    };
    struct Terminated {
        std::string reason; // the server's text in its Terminate-Request, when printable; else empty
    };
    struct Refused {
        std::string message; // why this end will not go on with the call
    };
    // A step of this end's ending of the call (see disconnect).
    struct Closing {
        enum class Wait {
            terminateAck,  // for the LCP Terminate-Ack, one restart time
            disconnectAck, // for the Call Disconnect Ack
            abortTimer,    // the server's Call Abort was answered: its second abort timer
            none,          // the call is over: close the connection
        } wait;
    };
    // IPV6CP opened (RFC 5072): the interface identifiers of both ends,
    // this end's for its link-local address. IPV6CP begins only once IPCP
    // is open, so this comes after Connected, or never.
    struct IPv6Up {
        std::array<std::uint8_t, 8> identifier{};
        std::array<std::uint8_t, 8> peerIdentifier{};
    };
    // IPV6CP will not open on this call: the server rejected the protocol,
    // or never answered within the restart counter (see ipv6cpTimedOut).
    struct IPv6Unavailable {};
    using Event = std::variant<Log, Connected, IPPacket, AuthFailed, Aborted, Terminated, Refused, Closing, IPv6Up,
                               IPv6Unavailable>;

    // Receives every packet to send, framed, in order. Runs inside begin/feed.
    std::function<void(const Bytes&)> onOutput = [](const Bytes&) {};
    // Receives every event. Runs inside begin/feed.
    std::function<void(Event)> onEvent = [](Event) {};

    // The session draws its LCP magic number here and sends nothing.
    // `serverCertDER` is the server's TLS leaf certificate, for the crypto
    // binding. Own the session through std::shared_ptr when a callback may
    // drop the last reference: feed then keeps it alive until it returns.
    SSTPSession(Config config, Bytes serverCertDER);
    // The password and the keys derived from it are overwritten.
    ~SSTPSession();

    SSTPSession(const SSTPSession&) = delete;
    SSTPSession& operator=(const SSTPSession&) = delete;

    // httpRequest is the request that opens the SSTP channel on `host`, with
    // a fresh correlation identifier on every call. Sends nothing.
    Bytes httpRequest(const std::string& host) const;

    // begin sends the Call Connect Request.
    void begin();

    // feed consumes bytes received after the HTTP header, in order. It may
    // call onOutput and onEvent any number of times before it returns, and
    // goes on with packets already buffered after a callback returns. A
    // callback that calls feed only queues the bytes for the running feed.
    // Packets that arrive whole in `bytes` are handled in place; only the
    // start of a packet at its end is copied.
    void feed(ByteView bytes);

    // encapsulate is the data packet carrying `ipPacket`, in an IPv6 frame
    // when its version nibble is 6. Sends nothing.
    Bytes encapsulate(ByteView ipPacket) const;

    // encapsulateInPlace makes `frame`, a datagram with sstpPPPFraming
    // bytes of room in front of it, the data packet carrying it, so that a
    // batch of datagrams laid out back to back goes out as one buffer of
    // data packets without a copy. A datagram too long for one SSTP packet
    // (over 65527 bytes) is left as it is and the result is false. Sends
    // nothing.
    bool encapsulateInPlace(std::span<std::uint8_t> frame) const;

    // keepalive is an LCP Echo-Request with identifier `id` (low 8 bits).
    // Sends nothing.
    Bytes keepalive(std::uint64_t id) const;

    // disconnect begins this end's ending of the call as RFC 1661 and the
    // protocol document lay it out: an LCP Terminate-Request (sent again on
    // a timeout while the restart counter, Max-Terminate 2, lasts; left out
    // when LCP never started or the server terminated the link), then the
    // Call Disconnect with a Status Info of no error, then its Ack. Each
    // step comes as a Closing event naming what the session waits for; the
    // owner times that wait and calls closingTimedOut when it runs out, and
    // closes the connection at Wait::none. A call already over, or never
    // begun, gives Wait::none at once. A Call Abort of the server's, while
    // closing or answered before (Aborted::answered), turns the wait into
    // Wait::abortTimer. While closing, the link carries nothing and no other
    // event comes. A second call does nothing.
    void disconnect();

    // closingTimedOut ends the wait named by the last Closing event.
    void closingTimedOut();

    // This end's LCP magic number (4 bytes).
    const Bytes& magicNumber() const { return magic_; }

    // Whether IPV6CP is negotiating: the owner then calls ipv6cpTimedOut
    // once per restart time (ipv6cpRestartSeconds, RFC 1661's 3 s).
    bool ipv6cpWaiting() const { return ipv6cpStarted_ && !ipv6cpStopped_ && !ipv6Open_; }
    static constexpr int ipv6cpRestartSeconds = 3;

    // ipv6cpTimedOut sends the Configure-Request again, up to Max-Configure
    // (10) in all; after the last, IPV6CP gives up (IPv6Unavailable).
    void ipv6cpTimedOut();

    // This end's IPV6CP interface identifier: random, never zero.
    const std::array<std::uint8_t, 8>& interfaceIdentifier() const { return ipv6Id_; }

    // Whether IPCP has completed; IPv4 delivery waits for it.
    bool isConnected() const { return connected_; }

    // Whether the link may still carry datagrams and echoes: not once either
    // end began to end the call.
    bool linkOpen() const { return !ended_ && !closing_ && !peerTerminated_; }

    // Whether the byte stream is blocked by a malformed length; the
    // connection is then useless and the owner should end it.
    bool streamBlocked() const { return reader_.blocked(); }

private:
    void handlePacket(const SSTPPacket& p);
    void handleControl(ByteView pkt);
    void startLCP(bool logIt);
    void abortCall(std::uint8_t attribute, std::uint32_t status);
    void answerAbort();
    void authFailed(std::string message);
    void sendTerminateRequest();
    void sendCallDisconnect();
    void closed();
    void handleControlWhileClosing(std::uint16_t type);
    void handleLCPWhileClosing(ByteView info);
    void handlePPP(std::uint16_t proto, ByteView info);
    void handleLCP(ByteView info);
    void handleCHAP(ByteView info);
    void handleIPCP(ByteView info);
    void handleIPv4(ByteView info);
    void startIPV6CP();
    void sendIPV6CPRequest(bool retransmission = false);
    void stopIPV6CP(std::string why);
    void handleIPV6CP(ByteView info);
    void handleIPv6(ByteView info);
    void rejectProtocol(std::uint16_t proto, ByteView info);
    void rejectCode(std::uint16_t proto, ByteView info);
    // RFC 1661's Opened state: each end acknowledged the other's request.
    bool lcpOpened() const { return lcpAcked_ && lcpAcking_; }
    void answerLCPConfigureRequest(ByteView info);
    void sendLCPRequest();
    void sendIPCPRequest();
    void parseIPCPOpts(ByteView packet);
    std::vector<std::string> dnsList() const;
    std::optional<Bytes> buildCallConnected() const;
    void sendPPP(std::uint16_t proto, ByteView packet);
    void emit(Event event);

    Config cfg_;
    Bytes certDER_;
    SSTPReader reader_;
    Bytes queued_;                          // fed from inside a callback, for the running feed
    Bytes magic_;
    std::optional<Bytes> nonce_;            // from the server's Crypto Binding Request
    std::uint8_t hashes_ = 0;               // the hash protocols it offers (bit 0 SHA-1, bit 1 SHA-256)
    bool ended_ = false;                    // the call is over: nothing more is handled or sent
    bool peerTerminated_ = false;           // the server sent an LCP Terminate-Request
    std::string peerTermReason_;            // and its printable text
    bool begun_ = false;                    // the Call Connect Request went out
    bool abortAnswered_ = false;            // this end answered the server's Call Abort

    // This end's ending, once disconnect was called.
    std::optional<Closing::Wait> closing_;
    int terminatesLeft_ = 0;                // Terminate-Requests the restart counter still allows
    std::optional<Bytes> hlak_;             // computed when the CHAP Response is sent
    std::optional<std::string> expectedAuthResponse_; // "S=..." the server must send
    std::uint64_t ipcpId_ = 0;              // identifier of the last IPCP Configure-Request
    std::optional<std::string> myIP_;
    // The DNS servers the server offered, per option slot (primary,
    // secondary), as offered: a slot repeats what the server put in it, or
    // the server would be asked for it again and again.
    std::array<std::optional<std::string>, 2> dnsSlots_;
    bool connected_ = false;
    bool lcpStarted_ = false;
    bool feeding_ = false;

    // LCP and IPCP negotiation state for the requests after the first.
    std::uint8_t lcpId_ = 0;                // identifier of the last LCP Configure-Request
    bool lcpObjected_ = false;              // a Configure-Nak or -Reject has arrived
    // LCP is open (RFC 1661) once the server acknowledged this end's last
    // request and this end acknowledged the server's.
    bool lcpAcked_ = false;
    bool lcpAcking_ = false;
    std::size_t peerMRU_ = 1500;            // the server's Maximum-Receive-Unit, acknowledged
    std::uint8_t protocolRejectId_ = 0;     // identifier of the last Protocol-Reject
    std::uint8_t codeRejectId_ = 0;         // identifier of the last Code-Reject
    std::set<std::uint8_t> lcpRejected_;    // option types the server rejected
    std::set<std::uint8_t> ipcpRejected_;   // option types the server rejected

    // IPV6CP, when Config::ipv6 asks for it.
    std::array<std::uint8_t, 8> ipv6Id_{};
    std::array<std::uint8_t, 8> ipv6PeerId_{};
    std::uint8_t ipv6cpId_ = 0;             // identifier of the last IPV6CP Configure-Request
    bool ipv6cpStarted_ = false;            // IPCP opened and this end's first request went out
    bool ipv6cpStopped_ = false;            // rejected by the server, or given up
    int ipv6cpRequestsLeft_ = 0;            // the restart counter (Max-Configure)
    Bytes ipv6cpEarly_;                     // the server's request that came before IPCP opened
    bool ipv6IdRejected_ = false;           // it rejected the Interface-Identifier option
    bool ipv6cpAcked_ = false;
    bool ipv6cpAcking_ = false;
    bool ipv6Open_ = false;
};

} // namespace tavro
