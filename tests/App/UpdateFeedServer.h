#pragma once

// UpdateFeedServer is an HTTPS server on 127.0.0.1 for the updater's
// tests: a test CA of its own, a certificate for 127.0.0.1 and localhost,
// and answers from a table of paths the test fills. Each request is
// recorded; each connection gets one answer and is closed. Main thread.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslServer>
#include <QString>
#include <QUrl>

#include <vector>

namespace tavro::test {

class UpdateFeedServer : public QObject {
public:
    struct Answer {
        int status = 200;
        QByteArray body;
    };
    struct Request {
        QString path;
        QHash<QByteArray, QByteArray> headers; // lower-case names
    };

    UpdateFeedServer();

    // The CA that issued the server's certificate.
    QList<QSslCertificate> ca() const { return ca_; }
    // https://127.0.0.1:<port><path>
    QUrl url(const QString& path) const;

    // Answers by path; a path without an entry gets 404 and an empty body.
    QHash<QString, Answer> answers;
    std::vector<Request> requests;

private:
    void serve(QSslSocket* socket);

    QSslServer server_;
    QList<QSslCertificate> ca_;
};

} // namespace tavro::test
