// Reads arbitrary bytes as the CBOR of a provider-configuration dictionary,
// as the tunnel service receives it, and runs the provider's intake on it.

#include "Shared/CBOR.h"
#include "Tunnel/ProviderConfig.h"

#include <cstdlib>

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto dict = decodeCBOR(ByteView(data, size));
    if (!dict)
        return 0;
    const auto settings = readProviderConfiguration(*dict);
    if (settings && settings->holdtime < 0)
        std::abort();
    // Every accepted MTU fits one SSTP data packet.
    if (settings && (settings->cfg.mtu < 68 || settings->cfg.mtu > 4087))
        std::abort();
    // An accepted proxy can be asked: the names fit a CONNECT request, the
    // credentials Basic.
    if (settings && settings->proxy &&
        (settings->proxy->port == 0 || !isHostText(settings->proxy->host) || !isHostText(settings->serverHost) ||
         !isCredentialText(settings->proxy->user, true) || !isCredentialText(settings->proxy->password, false)))
        std::abort();
    return 0;
}
