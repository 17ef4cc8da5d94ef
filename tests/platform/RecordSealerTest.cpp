// RecordSealer against OpenSSL's own record layer: an in-memory TLS 1.3
// pair whose server reads the records the sealer makes, and whose records
// the sealer opens.

#include "platform/RecordSealer.h"

#include "Hex.h"
#include "TestPKI.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace tavro {
namespace {

using test::TestPKI;

// The traffic secrets OpenSSL reports, by label.
std::map<std::string, Bytes>& secretsOf(SSL* ssl) {
    static std::map<SSL*, std::map<std::string, Bytes>> all;
    return all[ssl];
}

// A client and a server joined in memory, handshaken with one suite. The
// client's output goes to the server's input and back; the test can also
// put bytes of its own into either input.
struct Pair {
    explicit Pair(const char* suite) {
        static const test::TestIdentity identity = TestPKI::issue(nullptr, "sealer", {"sealer"});
        serverCtx = SSL_CTX_new(TLS_server_method());
        clientCtx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_use_certificate(serverCtx, identity.cert.get());
        SSL_CTX_use_PrivateKey(serverCtx, identity.key.get());
        for (SSL_CTX* ctx : {serverCtx, clientCtx}) {
            SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
            SSL_CTX_set_ciphersuites(ctx, suite);
            SSL_CTX_set_keylog_callback(ctx, [](const SSL* ssl, const char* line) {
                const std::string text(line);
                const auto first = text.find(' '), last = text.rfind(' ');
                secretsOf(const_cast<SSL*>(ssl))[text.substr(0, first)] = test::hex(text.substr(last + 1));
            });
        }
        server = SSL_new(serverCtx);
        client = SSL_new(clientCtx);
        toServer = BIO_new(BIO_s_mem());
        toClient = BIO_new(BIO_s_mem());
        BIO_up_ref(toServer);
        BIO_up_ref(toClient);
        SSL_set_bio(client, toClient, toServer);
        SSL_set_bio(server, toServer, toClient);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        for (int i = 0; i < 8 && (SSL_is_init_finished(client) != 1 || SSL_is_init_finished(server) != 1); ++i) {
            SSL_do_handshake(client);
            SSL_do_handshake(server);
        }
        // The server's session tickets, read now so they do not come
        // between the records under test.
        std::uint8_t drop[64];
        SSL_read(client, drop, sizeof drop);
    }
    ~Pair() {
        secretsOf(client).clear();
        secretsOf(server).clear();
        SSL_free(client);
        SSL_free(server);
        SSL_CTX_free(clientCtx);
        SSL_CTX_free(serverCtx);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    std::uint16_t suite() const { return static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(client))); }

    // serverReads gives the server `records` and reads until it has
    // nothing more; false when it fails on them.
    bool serverReads(ByteView records, Bytes& out) {
        BIO_write(toServer, records.data(), static_cast<int>(records.size()));
        std::uint8_t buf[20000];
        for (;;) {
            const int n = SSL_read(server, buf, sizeof buf);
            if (n > 0) {
                out.insert(out.end(), buf, buf + n);
                continue;
            }
            return SSL_get_error(server, n) == SSL_ERROR_WANT_READ;
        }
    }

    SSL_CTX* serverCtx;
    SSL_CTX* clientCtx;
    SSL* server;
    SSL* client;
    BIO* toServer;
    BIO* toClient;
};

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

class Suites : public testing::TestWithParam<const char*> {};

// What the sealer seals, OpenSSL reads: plaintext of every size class,
// a record boundary either side, across a KeyUpdate the sealer sent.
TEST_P(Suites, SealsWhatOpenSSLReads) {
    Pair pair(GetParam());
    ASSERT_TRUE(SSL_is_init_finished(pair.client));
    auto sealer = RecordSealer::make(pair.suite(), secretsOf(pair.client)["CLIENT_TRAFFIC_SECRET_0"]);
    ASSERT_TRUE(sealer);
    Bytes expected, read;
    GrowBuffer records;
    std::size_t recordCount = 0;
    for (const std::size_t size : {std::size_t{1}, std::size_t{1400}, RecordSealer::maxPlaintext,
                                   RecordSealer::maxPlaintext + 1, std::size_t{65536}}) {
        const Bytes data = pattern(size, static_cast<std::uint8_t>(size));
        ASSERT_TRUE(sealer->seal(RecordSealer::applicationData, data, records));
        expected.insert(expected.end(), data.begin(), data.end());
        recordCount += (size + RecordSealer::maxPlaintext - 1) / RecordSealer::maxPlaintext;
    }
    EXPECT_EQ(sealer->sequence(), recordCount);
    EXPECT_EQ(records.size(), expected.size() + recordCount * RecordSealer::overhead);
    // A KeyUpdate (not requested), then data under the next keys.
    const std::uint8_t keyUpdate[] = {24, 0, 0, 1, 0};
    ASSERT_TRUE(sealer->seal(RecordSealer::handshake, keyUpdate, records));
    ASSERT_TRUE(sealer->update());
    EXPECT_EQ(sealer->sequence(), 0u);
    const Bytes after = pattern(5000, 3);
    ASSERT_TRUE(sealer->seal(RecordSealer::applicationData, after, records));
    expected.insert(expected.end(), after.begin(), after.end());
    ASSERT_TRUE(pair.serverReads(records, read));
    EXPECT_EQ(read, expected);
}

// The sealer opens what OpenSSL seals, also after OpenSSL's own KeyUpdate,
// and refuses a record with a changed byte, one from another key, and
// malformed ones, leaving what it had opened before untouched.
TEST_P(Suites, OpensWhatOpenSSLSealsAndNothingElse) {
    Pair pair(GetParam());
    auto opener = RecordSealer::make(pair.suite(), secretsOf(pair.client)["CLIENT_TRAFFIC_SECRET_0"]);
    ASSERT_TRUE(opener);
    auto records = [&pair] {
        Bytes out(static_cast<std::size_t>(BIO_pending(pair.toServer)));
        BIO_read(pair.toServer, out.data(), static_cast<int>(out.size()));
        return out;
    };
    auto split = [](const Bytes& bytes) {
        std::vector<Bytes> out;
        for (std::size_t at = 0; at + 5 <= bytes.size();) {
            const std::size_t size = 5 + (static_cast<std::size_t>(bytes[at + 3]) << 8 | bytes[at + 4]);
            out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
            at += size;
        }
        return out;
    };
    const Bytes first = pattern(20000, 9);
    ASSERT_EQ(SSL_write(pair.client, first.data(), static_cast<int>(first.size())), 20000);
    const std::vector<Bytes> firstRecords = split(records());
    ASSERT_EQ(firstRecords.size(), 2u);

    Bytes opened{0xEE};
    Bytes tampered = firstRecords[0];
    tampered[100] ^= 1;
    EXPECT_FALSE(opener->open(tampered, opened));
    for (const Bytes& bad : {Bytes{}, Bytes(firstRecords[0].begin(), firstRecords[0].begin() + 20), Bytes(30, 0x17)})
        EXPECT_FALSE(opener->open(bad, opened));
    EXPECT_FALSE(opener->open(firstRecords[1], opened)) << "the second record's nonce is not the first's";
    EXPECT_EQ(opened, Bytes{0xEE});
    EXPECT_EQ(opener->sequence(), 0u);

    for (const Bytes& record : firstRecords)
        EXPECT_EQ(opener->open(record, opened), RecordSealer::applicationData);
    EXPECT_EQ(Bytes(opened.begin() + 1, opened.end()), first);

    // OpenSSL's KeyUpdate, then a record under its next keys.
    ASSERT_EQ(SSL_key_update(pair.client, SSL_KEY_UPDATE_NOT_REQUESTED), 1);
    const std::uint8_t word[] = {'h', 'i'};
    ASSERT_EQ(SSL_write(pair.client, word, 2), 2);
    const std::vector<Bytes> next = split(records());
    ASSERT_EQ(next.size(), 2u);
    Bytes message;
    EXPECT_EQ(opener->open(next[0], message), RecordSealer::handshake);
    EXPECT_EQ(message, (Bytes{24, 0, 0, 1, 0}));
    Bytes stale;
    EXPECT_FALSE(opener->open(next[1], stale)) << "under the old keys";
    ASSERT_TRUE(opener->update());
    Bytes text;
    EXPECT_EQ(opener->open(next[1], text), RecordSealer::applicationData);
    EXPECT_EQ(text, Bytes(word, word + 2));
}

INSTANTIATE_TEST_SUITE_P(RecordSealer, Suites,
                         testing::Values("TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                         "TLS_CHACHA20_POLY1305_SHA256"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             std::string name = param.param;
                             name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                             return name;
                         });

TEST(RecordSealer, RefusesSuitesAndSecretsItDoesNotKnow) {
    EXPECT_FALSE(RecordSealer::make(0x1304, Bytes(32, 1))) << "TLS_AES_128_CCM_SHA256";
    EXPECT_FALSE(RecordSealer::make(0xC02F, Bytes(32, 1))) << "a TLS 1.2 suite";
    EXPECT_FALSE(RecordSealer::make(0x1302, Bytes(32, 1))) << "SHA-384 secrets are 48 bytes";
    EXPECT_TRUE(RecordSealer::make(0x1302, Bytes(48, 1)));
}

} // namespace
} // namespace tavro
