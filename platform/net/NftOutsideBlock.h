#pragma once

// The switch that blocks traffic outside the tunnel, on Linux: the table of
// OutsideRuleset.h put in place and removed through libnftables, each
// change one transaction, in the network namespace of the calling thread.
//
// Every run of the service shares the one table: a packet must pass every
// table's chain at its hook, so tables of their own would let no run's
// server out but one. The table lets out what every run's link reaches,
// blocking or not, and is there while at least one run blocks; the local
// networks stay open only when every blocking run allows them. Until a
// blocking run has found its server's addresses, DNS is let out too, so the
// name can be looked up at all.

#include "Tunnel/TunnelPlatform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

class NftOutsideBlock : public OutsideBlock {
public:
    NftOutsideBlock();
    ~NftOutsideBlock() override;
    NftOutsideBlock(const NftOutsideBlock&) = delete;
    NftOutsideBlock& operator=(const NftOutsideBlock&) = delete;

    std::optional<std::string> engage(const std::vector<LinkEndpoint>& endpoints, bool allowLocalNetworks) override;
    void passThrough(const std::vector<LinkEndpoint>& endpoints) override;
    std::optional<std::string> release() override;

private:
    std::uint64_t member_;
};

// runNft runs `commands` as one libnftables transaction; answers nft's
// error text when it refused them.
std::optional<std::string> runNft(const std::string& commands);

// removeLeftoverBlock deletes the table a run that ended without stopping
// (a crash, SIGKILL) left behind; until then it kept everything but the
// tunnel closed. Answers a line for the service log when there was one.
std::vector<std::string> removeLeftoverBlock();

} // namespace tavro
