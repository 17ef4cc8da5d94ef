// RecordReader on records a RecordSealer seals with the same secret, as a
// server's would be: what arrives whole is read in order, whatever the
// pieces the socket gives and however small the reads; what a server may
// not send fails the stream, with everything before it read and nothing
// after.

#include "platform/RecordReader.h"

#include "CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace tavro {
namespace {

constexpr std::uint16_t aes256 = 0x1302;

Bytes secret() { return Bytes(48, 0x5a); }

Bytes text(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return out;
}

// Server writes records as a server would: its sealer keeps the keys and
// the sequence, and follows its own KeyUpdates.
struct Server {
    std::unique_ptr<RecordSealer> sealer = RecordSealer::make(aes256, secret());
    GrowBuffer wire;

    void data(ByteView bytes) { ASSERT_TRUE(sealer->seal(RecordSealer::applicationData, bytes, wire)); }
    void record(std::uint8_t type, ByteView content) { ASSERT_TRUE(sealer->seal(type, content, wire)); }
    void keyUpdate(bool requested) {
        const Bytes message{24, 0, 0, 1, static_cast<std::uint8_t>(requested ? 1 : 0)};
        record(RecordSealer::handshake, message);
        ASSERT_TRUE(sealer->update());
    }
    void alert(std::uint8_t description) { record(RecordSealer::alert, Bytes{2, description}); }
    void raw(ByteView bytes) { wire.append(bytes); }
};

// Reading is what a reader made of everything `server` wrote delivered,
// arriving in pieces of `piece` bytes and read `readSize` at a time.
struct Reading {
    Bytes delivered;
    RecordReader::Status status;
    std::string failure;
    std::optional<std::uint8_t> alert;
    int updateRequests = 0;
};

Reading readAll(const Server& server, std::size_t piece, std::size_t readSize, bool endInput = false) {
    RecordReader reader(RecordSealer::make(aes256, secret()));
    Reading r;
    Bytes buffer(readSize);
    auto drain = [&] {
        while (reader.ready() && reader.status() == RecordReader::Status::open) {
            const std::size_t n = reader.read(buffer);
            r.delivered.insert(r.delivered.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            r.updateRequests += reader.takeUpdateRequest() ? 1 : 0;
            if (n == 0)
                break;
        }
    };
    for (std::size_t at = 0; at < server.wire.size(); at += piece) {
        const std::size_t n = std::min(piece, server.wire.size() - at);
        std::copy_n(server.wire.data() + at, n, reader.space(n).data());
        reader.received(n);
        drain();
    }
    if (endInput) {
        reader.endOfInput();
        drain();
    }
    r.status = reader.status();
    r.failure = reader.failure();
    r.alert = reader.alert();
    return r;
}

TEST(RecordReader, DeliversApplicationDataWhateverThePiecesAndReadSizes) {
    Server server;
    Bytes sent;
    for (std::size_t size : {1u, 1400u, 16384u, 16385u, 0u, 40000u}) {
        const Bytes chunk = text(size, static_cast<std::uint8_t>(size));
        server.data(chunk);
        sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    // Sessions tickets, one of them split over two records, are skipped.
    const Bytes ticket{4, 0, 0, 6, 1, 2, 3, 4, 5, 6};
    server.record(RecordSealer::handshake, ByteView(ticket).first(3));
    server.record(RecordSealer::handshake, ByteView(ticket).subspan(3));
    server.record(RecordSealer::handshake, ticket);
    server.data(text(3000, 9));
    const Bytes tail = text(3000, 9);
    sent.insert(sent.end(), tail.begin(), tail.end());

    struct Case {
        std::size_t piece, readSize;
    };
    for (const Case c : {Case{1 << 20, 65536}, Case{1, 65536}, Case{7, 100}, Case{16384 + 22, 1}, Case{5000, 16384}}) {
        SCOPED_TRACE("pieces of " + std::to_string(c.piece) + ", reads of " + std::to_string(c.readSize));
        const Reading r = readAll(server, c.piece, c.readSize);
        EXPECT_EQ(r.status, RecordReader::Status::open) << r.failure;
        EXPECT_TRUE(r.delivered == sent) << r.delivered.size() << " bytes of " << sent.size();
    }
}

TEST(RecordReader, FollowsTheServersKeyUpdates) {
    for (const bool requested : {false, true}) {
        Server server;
        server.data(text(100, 1));
        server.keyUpdate(false);
        server.data(text(20000, 2));
        server.keyUpdate(requested);
        server.data(text(100, 3));
        Bytes sent = text(100, 1);
        for (const Bytes& b : {text(20000, 2), text(100, 3)})
            sent.insert(sent.end(), b.begin(), b.end());
        for (std::size_t readSize : {65536u, 333u}) {
            SCOPED_TRACE(std::string(requested ? "requested" : "not requested") + ", reads of " +
                         std::to_string(readSize));
            const Reading r = readAll(server, 4096, readSize);
            EXPECT_EQ(r.status, RecordReader::Status::open) << r.failure;
            EXPECT_TRUE(r.delivered == sent);
            EXPECT_EQ(r.updateRequests, requested ? 1 : 0);
        }
    }
}

TEST(RecordReader, EndsAtCloseNotifyOrTheEndOfInputBetweenRecords) {
    Server closing;
    closing.data(text(500, 1));
    closing.alert(90); // user_canceled, a warning
    closing.data(text(10, 2));
    closing.alert(0);
    closing.data(text(10, 3)); // after the end: never read
    const Reading byAlert = readAll(closing, 100, 64);
    EXPECT_EQ(byAlert.status, RecordReader::Status::ended) << byAlert.failure;
    Bytes expected = text(500, 1);
    const Bytes second = text(10, 2);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_TRUE(byAlert.delivered == expected);

    Server quiet;
    quiet.data(text(500, 1));
    const Reading byEnd = readAll(quiet, 100, 64, true);
    EXPECT_EQ(byEnd.status, RecordReader::Status::ended) << byEnd.failure;
    EXPECT_TRUE(byEnd.delivered == text(500, 1));
}

struct FaultCase {
    FaultCase(std::string n, std::function<void(Server&)> f, std::string why,
              std::optional<std::uint8_t> a = std::nullopt, bool l = false)
        : name(std::move(n)), fault(std::move(f)), failure(std::move(why)), alert(a), last(l) {}
    std::string name;
    std::function<void(Server&)> fault; // what the server sends after its first data
    std::string failure;
    std::optional<std::uint8_t> alert;
    bool last; // nothing is sent after the fault
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class RecordFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(RecordFaults, FailTheStreamAfterWhatCameBefore) {
    const FaultCase& c = GetParam();
    Server server;
    server.data(text(700, 1));
    c.fault(server);
    if (!c.last)
        server.data(text(700, 2));
    struct Way {
        std::size_t piece, readSize;
    };
    for (const Way w : {Way{1 << 20, 65536}, Way{3, 65536}, Way{1 << 20, 5}}) {
        SCOPED_TRACE("pieces of " + std::to_string(w.piece) + ", reads of " + std::to_string(w.readSize));
        const Reading r = readAll(server, w.piece, w.readSize, true);
        EXPECT_EQ(r.status, RecordReader::Status::failed);
        EXPECT_EQ(r.failure, c.failure);
        EXPECT_EQ(r.alert, c.alert);
        EXPECT_TRUE(r.delivered == text(700, 1)) << r.delivered.size() << " bytes";
    }
}

Bytes record(std::uint8_t type, std::size_t length) {
    Bytes r{type, 3, 3, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    r.resize(5 + length, 0x42);
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    RecordReader, RecordFaults,
    testing::Values(
        FaultCase{"ChangedByte",
                  [](Server& s) {
                      s.data(text(50, 5));
                      s.wire.data()[s.wire.size() - 30] ^= 1;
                  },
                  "a TLS record from the server does not open (bad record MAC)"},
        FaultCase{"Unprotected", [](Server& s) { s.raw(record(RecordSealer::handshake, 40)); },
                  "the server sent an unprotected TLS record of type 22"},
        FaultCase{"Oversized", [](Server& s) { s.raw(Bytes{23, 3, 3, 0x41, 0x01}); },
                  "the server sent a TLS record of 16646 bytes"},
        FaultCase{"FatalAlert", [](Server& s) { s.alert(40); }, "the server sent a TLS alert", 40},
        FaultCase{"MalformedAlert", [](Server& s) { s.record(RecordSealer::alert, Bytes{2, 40, 0}); },
                  "the server sent a malformed TLS alert"},
        FaultCase{"OtherContentType", [](Server& s) { s.record(20, Bytes{1}); },
                  "the server sent a TLS record of content type 20"},
        FaultCase{"EmptyHandshake", [](Server& s) { s.record(RecordSealer::handshake, {}); },
                  "the server sent an empty TLS handshake record"},
        FaultCase{"CertificateRequest", [](Server& s) { s.record(RecordSealer::handshake, Bytes{13, 0, 0, 1, 0}); },
                  "the server sent the TLS handshake message 13 after the handshake"},
        FaultCase{"KeyUpdateNotEndingItsRecord",
                  [](Server& s) { s.record(RecordSealer::handshake, Bytes{24, 0, 0, 1, 0, 4, 0, 0, 0}); },
                  "the server's TLS KeyUpdate does not end its record"},
        FaultCase{"KeyUpdateOfNoKnownKind", [](Server& s) { s.record(RecordSealer::handshake, Bytes{24, 0, 0, 1, 2}); },
                  "the server sent a malformed TLS KeyUpdate"},
        FaultCase{"HugeHandshakeMessage",
                  [](Server& s) { s.record(RecordSealer::handshake, Bytes{4, 0x10, 0, 0}); },
                  "the server sent a TLS handshake message of 1048576 bytes"},
        FaultCase{"EndInsideARecord",
                  [](Server& s) {
                      s.data(text(50, 5));
                      s.wire.shrink(s.wire.size() - 10);
                  },
                  "the stream ended inside a TLS record", std::nullopt, true}),
    test::CaseName{});

} // namespace
} // namespace tavro
