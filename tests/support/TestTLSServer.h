#pragma once

// A TLS server on 127.0.0.1 (or another local address) for connection tests: it presents a chosen
// certificate chain, answers the HTTP request with chosen bytes written in
// chosen pieces, and then plays an SSTP server (SSTPPeer). It serves any
// number of connections, one at a time, on its own thread.

#include "SSTPPeer.h"
#include "TestPKI.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace tavro::test {

class TestTLSServer {
public:
    struct Behaviour {
        TestIdentity leaf;
        std::vector<TestIdentity> chain;   // sent after the leaf
        SSTPPeer::Options peer;            // its httpAnswer is the answer to the HTTP request
        std::vector<std::size_t> splits;   // offsets in the first answer where a new write begins
        std::string address = "127.0.0.1"; // where it listens, in the network namespace it was made in
        bool keyUpdate = false;             // TLS 1.3: asks the client to update its keys before the first answer
        bool renegotiate = false;           // TLS 1.2: asks the client to renegotiate before the first answer
        std::chrono::milliseconds splitPause{30}; // between the pieces, so they arrive in separate reads
        bool endAfterAnswer = false;        // ends the stream once the first answer is written
        bool closeNotify = true;            // that end says close_notify first; false: only TCP's FIN
        int maxVersion = 0;                 // highest TLS version offered (TLS1_2_VERSION...); 0: OpenSSL's
    };

    explicit TestTLSServer(Behaviour behaviour);
    ~TestTLSServer();
    TestTLSServer(const TestTLSServer&) = delete;
    TestTLSServer& operator=(const TestTLSServer&) = delete;

    std::uint16_t port() const { return port_; }

    // stop ends serving and waits for the thread; read the results after.
    void stop();

    // What happened, one entry per connection whose TLS handshake completed.
    // Read after stop: the server thread writes them.
    int handshakes() const { return handshakes_; }
    // bytesReceived counts the plaintext bytes read from clients so far.
    std::size_t bytesReceived() const { return received_; }
    std::vector<std::shared_ptr<SSTPPeer>> peers() const;
    std::vector<std::string> requests() const;
    // answersArrived counts the first answers (with the end that follows
    // them, if asked) that the client's TCP has acknowledged: all of it
    // lies in the client's socket, ready to read.
    int answersArrived() const { return arrived_; }
    // keyUpdatesReceived counts the KeyUpdate messages clients sent.
    int keyUpdatesReceived() const { return keyUpdates_; }
    // renegotiations counts the renegotiations the server asked for.
    int renegotiations() const { return renegotiations_; }
    // closeNotifies counts the connections whose client said close_notify.
    int closeNotifies() const { return closeNotifies_; }

private:
    void serve();
    void serveOne(int fd);

    Behaviour behaviour_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> handshakes_{0};
    std::atomic<int> arrived_{0};
    std::atomic<int> keyUpdates_{0};
    std::atomic<int> closeNotifies_{0};
    std::atomic<int> renegotiations_{0};
    std::atomic<std::size_t> received_{0};
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<SSTPPeer>> peers_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

} // namespace tavro::test
