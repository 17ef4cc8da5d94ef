#pragma once

// What a tunnel provider asks of the system besides its connection: network
// settings (TUN device, routes, DNS), the packet flow of the tunnel
// interface, network availability and the system log. One Linux
// implementation of each lives in platform/; tests use fakes.

#include "Engine/Bytes.h"
#include "Engine/GrowBuffer.h"
#include "Tunnel/SSTPError.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavro {

struct IPv4Route {
    std::string address; // dotted quad
    std::string mask;    // dotted quad
    bool operator==(const IPv4Route&) const = default;
};

struct DNSSettings {
    std::vector<std::string> servers;
    std::vector<std::string> matchDomains;  // "" matches every name
    std::vector<std::string> searchDomains;
    bool operator==(const DNSSettings&) const = default;
};

// SkippedRoute is a configured route entry the system could not take, left
// out of the settings.
struct SkippedRoute {
    std::string entry;  // as configured
    std::string reason; // "not an IPv4 address", "mask 127.255.255.255 is not a prefix"
    bool operator==(const SkippedRoute&) const = default;
};

// IPv6Settings are the tunnel's IPv6, when the server carries it.
struct IPv6Settings {
    std::vector<std::string> addresses;      // "fe80::211:22ff:fe33:4455/64", then SLAAC ones
    std::vector<std::string> includedRoutes; // "2001:db8:5::/48"; "::/0" is taken as its two halves
    bool operator==(const IPv6Settings&) const = default;
};

// NetworkSettings replace the whole configuration of the tunnel interface.
struct NetworkSettings {
    std::string remoteAddress;             // the server, kept outside the tunnel
    std::vector<std::string> addresses;    // this end's address
    std::vector<std::string> subnetMasks;
    std::vector<IPv4Route> includedRoutes;
    std::vector<IPv4Route> excludedRoutes;
    std::int64_t mtu = 1400;
    std::optional<DNSSettings> dns;
    std::vector<SkippedRoute> skippedRoutes; // not installed; for the connection log
    // A full tunnel that does not carry IPv6 makes IPv6 outside the local
    // links unreachable, so that it cannot leave beside the tunnel.
    bool blockIPv6 = false;
    std::optional<IPv6Settings> ipv6;
    bool operator==(const NetworkSettings&) const = default;
};

// SettingsOutcome is how an apply ended.
struct SettingsOutcome {
    // Set when the system refused the settings; the run then ends with it.
    std::optional<TunnelError> error;
    // The tunnel interface the settings went to, as the system names it
    // ("tavro0"); empty on error.
    std::string interfaceName;
    // Lines for the connection log about parts left out without failing the
    // apply (a route the system already has, DNS without a backend). Each is
    // a whole message with its marker, e.g. "[!] DNS not applied: ...".
    std::vector<std::string> notices;
};

class NetworkSettingsApplier {
public:
    virtual ~NetworkSettingsApplier() = default;

    // apply installs `settings`, replacing what an earlier apply installed,
    // and reports the outcome on the provider's queue, never from inside
    // the call. One apply is outstanding at a time.
    virtual void apply(const NetworkSettings& settings, std::function<void(SettingsOutcome)> completion) = 0;

    // reset removes everything apply installed, including what an apply
    // still in progress installs. Idempotent; callable from the queue at
    // any time, also from inside a completion.
    virtual void reset() = 0;

    // carriesIPv6 says whether the tunnel device can take IPv6: only then
    // is IPV6CP negotiated.
    virtual bool carriesIPv6() const { return false; }
};

// PacketBatch is IPv4 packets in one buffer, with where each one ends: a
// batch costs no allocation per packet, and its owner reuses it from batch
// to batch (clear keeps the memory). In front of each packet lie `headroom`
// bytes its receiver may overwrite with the data packet's framing: framed
// in place, the packets lie back to back and go out as one send without a
// copy. Iterating yields each packet as a view into the batch, valid until
// the batch is changed.
class PacketBatch {
public:
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = ByteView;
        using difference_type = std::ptrdiff_t;
        Iterator() = default;
        Iterator(const PacketBatch* batch, std::size_t index) : batch_(batch), index_(index) {}
        ByteView operator*() const { return (*batch_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

    private:
        const PacketBatch* batch_ = nullptr;
        std::size_t index_ = 0;
    };

    // Room for the framing of an SSTP data packet: SSTP header and PPP
    // fields.
    static constexpr std::size_t headroom = 8;

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    ByteView operator[](std::size_t i) const {
        const std::size_t start = roomAt(i) + headroom;
        return {bytes_.data() + start, ends_[i] - start};
    }
    // withRoom is packet i with the room in front of it, to be framed.
    std::span<std::uint8_t> withRoom(std::size_t i) { return {bytes_.data() + roomAt(i), ends_[i] - roomAt(i)}; }
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, ends_.size()}; }

    // clear empties the batch and keeps its memory.
    void clear() {
        bytes_.clear();
        ends_.clear();
    }

    // prepare is room for the next packet, `maxSize` bytes after the last
    // one, for a read straight into the batch; commit(n) then makes its
    // first n bytes the next packet. The room moves when the batch grows, so
    // views of earlier packets end with a prepare.
    std::span<std::uint8_t> prepare(std::size_t maxSize) {
        return {bytes_.room(headroom + maxSize) + headroom, maxSize};
    }
    void commit(std::size_t size) {
        bytes_.commit(headroom + size);
        ends_.push_back(bytes_.size());
    }

    // add copies `packet` in as the next one.
    void add(ByteView packet) {
        const std::span<std::uint8_t> room = prepare(packet.size());
        if (!packet.empty())
            std::memcpy(room.data(), packet.data(), packet.size());
        commit(packet.size());
    }

private:
    // roomAt is where packet i's room begins: where the packet before ends.
    std::size_t roomAt(std::size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }

    GrowBuffer bytes_;
    std::vector<std::size_t> ends_; // end offset of each packet in bytes_
};

class PacketFlow {
public:
    virtual ~PacketFlow() = default;

    // readPackets delivers the next batch of outgoing IPv4 packets on the
    // provider's queue. The batch is the flow's and lent to the handler,
    // which may frame its packets in their room: it is valid while the
    // handler runs and reused afterwards. One read is
    // outstanding at a time; the handler may ask for the next.
    virtual void readPackets(std::function<void(PacketBatch&)> handler) = 0;

    // writePackets hands received IPv4 packets to the system. The packets
    // are read during the call only.
    virtual void writePackets(std::span<const ByteView> packets) = 0;
};

class PathMonitor {
public:
    virtual ~PathMonitor() = default;

    // start reports on the provider's queue whether an IPv4 default route
    // outside our tunnels exists, now and at every change.
    virtual void start(std::function<void(bool satisfied)> handler) = 0;

    virtual void cancel() = 0;
};

// LinkEndpoint is where the link itself goes through the physical network:
// the SSTP server, or the proxy in front of it. Address as text (IPv4 or
// IPv6), TCP port.
struct LinkEndpoint {
    std::string address;
    std::uint16_t port = 0;
    bool operator==(const LinkEndpoint&) const = default;
};

// OutsideBlock keeps every packet that would leave beside the tunnel from
// leaving, for the whole run, reconnects included.
class OutsideBlock {
public:
    virtual ~OutsideBlock() = default;

    // engage installs the block, or replaces the one installed, so that
    // besides the tunnel device and the standing exceptions only TCP to
    // `endpoints` leaves (none: nothing but the exceptions).
    // `allowLocalNetworks` lets the private and link-local ranges out too.
    // Answers why it could not, with nothing changed.
    virtual std::optional<std::string> engage(const std::vector<LinkEndpoint>& endpoints,
                                              bool allowLocalNetworks) = 0;

    // passThrough names the endpoints of a run that does not block, so that
    // the block of another run lets its link out too.
    virtual void passThrough(const std::vector<LinkEndpoint>& endpoints) { (void)endpoints; }

    // release removes the block, or what passThrough named. Idempotent.
    // Answers why it could not.
    virtual std::optional<std::string> release() = 0;
};

class SystemLog {
public:
    virtual ~SystemLog() = default;

    // write records one message of the tunnel category. Callable from any
    // thread.
    virtual void write(const std::string& message) = 0;
};

} // namespace tavro
