/*
 * Accepts TLS connections on a loopback port and answers each HTTP request from the table of paths
 * the test fills. The constructor issues the certificates, sets up TLS and starts listening; each
 * pending connection then goes to serve, which gathers bytes up to the blank line, records the
 * request and writes the reply. All of it runs on signals, so nothing is answered until an event
 * loop runs. The table is read when a request arrives, so entries may be set after construction.
 */
#include "UpdateFeedServer.h"

#include "TestPKI.h"

#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

namespace tavro::test {

namespace {

QByteArray keyPem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO, which is freed on return, so the QByteArray takes a copy.
    return QByteArray(data, static_cast<qsizetype>(size));
}

QByteArray reasonOf(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 304:
        return "Not Modified";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

} // namespace

UpdateFeedServer::UpdateFeedServer() {
    const TestIdentity caIdentity = TestPKI::makeCA("Tavro update test CA");
    const TestIdentity leaf = TestPKI::issue(&caIdentity, "localhost", {"localhost", "127.0.0.1"});
    ca_ = QSslCertificate::fromData(QByteArray::fromStdString(caIdentity.pem()));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(QSslCertificate::fromData(QByteArray::fromStdString(leaf.pem())));
    tls.setPrivateKey(QSslKey(keyPem(leaf.key.get()), QSsl::Ec));
    server_.setSslConfiguration(tls);
    QObject::connect(&server_, &QSslServer::pendingConnectionAvailable, this, [this] {
        // One signal may stand for several waiting connections, so the queue is drained.
        while (QTcpSocket* socket = server_.nextPendingConnection())
            serve(static_cast<QSslSocket*>(socket));
    });
    // Port 0 lets the system pick a free port, which url() reads back.
    if (!server_.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("the test feed server cannot listen on 127.0.0.1");
}

QUrl UpdateFeedServer::url(const QString& path) const {
    return QUrl(QStringLiteral("https://127.0.0.1:") + QString::number(server_.serverPort()) + path);
}

void UpdateFeedServer::serve(QSslSocket* socket) {
    // The header block may arrive in several reads; the copied lambda keeps this buffer between
    // them.
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // Splitting at the line feed leaves a carriage return on each line, which trimmed()
        // removes. "GET /feed HTTP/1.1" gives the path "/feed".
        const QList<QByteArray> lines = buffer->left(end).split('\n');
        buffer->clear();
        Request request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.path = QString::fromLatin1(first.value(1));
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        requests.push_back(request);
        const Answer answer = answers.value(request.path, Answer{404, {}});
        QByteArray reply = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonOf(answer.status) + "\r\n";
        // Sent as the test wrote it, a body on a 304 included: a server
        // that gets it wrong must not make the check succeed.
        reply += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
        reply += answer.body;
        socket->write(reply);
        // The socket closes only after the pending reply is written.
        socket->disconnectFromHost();
    });
}

} // namespace tavro::test
