#pragma once

// The five words a profile's status can be, spelled as the tunnel's status
// records, the model's profStatus and the views spell them.

#include <QString>

namespace tavro::app {

inline const QString kConnecting = QStringLiteral("connecting");
inline const QString kConnected = QStringLiteral("connected");
inline const QString kDisconnecting = QStringLiteral("disconnecting");
inline const QString kDisconnected = QStringLiteral("disconnected");
inline const QString kError = QStringLiteral("error");

inline bool isStatusWord(const QString& word) {
    return word == kConnecting || word == kConnected || word == kDisconnecting || word == kDisconnected ||
           word == kError;
}

} // namespace tavro::app
