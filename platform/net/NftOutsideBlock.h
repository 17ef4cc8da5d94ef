#pragma once

// The switch that blocks traffic outside the tunnel, on Linux: the table of
// OutsideRuleset.h put in place and removed through libnftables, each
// change one transaction, in the network namespace of the calling thread.

#include "Tunnel/TunnelPlatform.h"

#include <optional>
#include <string>
#include <vector>

namespace tavro {

class NftOutsideBlock : public OutsideBlock {
public:
    ~NftOutsideBlock() override;
    std::optional<std::string> engage(const std::vector<LinkEndpoint>& endpoints, bool allowLocalNetworks) override;
    std::optional<std::string> release() override;

private:
    bool engaged_ = false;
};

// runNft runs `commands` as one libnftables transaction; answers nft's
// error text when it refused them.
std::optional<std::string> runNft(const std::string& commands);

// removeLeftoverBlock deletes the table a run that ended without stopping
// (a crash, SIGKILL) left behind; until then it kept everything but the
// tunnel closed. Answers a line for the service log when there was one.
std::vector<std::string> removeLeftoverBlock();

} // namespace tavro
