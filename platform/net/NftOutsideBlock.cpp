#include "platform/net/NftOutsideBlock.h"

#include "platform/net/OutsideRuleset.h"

#include <nftables/libnftables.h>

#include <memory>

namespace tavro {

namespace {

struct ContextFree {
    void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

std::optional<std::string> runNft(const std::string& commands) {
    std::unique_ptr<nft_ctx, ContextFree> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
    if (!ctx)
        return "cannot open nftables";
    // Errors come back as text instead of going to standard error.
    nft_ctx_buffer_output(ctx.get());
    nft_ctx_buffer_error(ctx.get());
    if (nft_run_cmd_from_buffer(ctx.get(), commands.c_str()) != 0) {
        const char* error = nft_ctx_get_error_buffer(ctx.get());
        std::string text = trimmed(error ? error : "");
        return text.empty() ? "nftables refused the ruleset" : text;
    }
    return std::nullopt;
}

NftOutsideBlock::~NftOutsideBlock() { (void)release(); }

std::optional<std::string> NftOutsideBlock::engage(const std::vector<LinkEndpoint>& endpoints,
                                                   bool allowLocalNetworks) {
    const auto ruleset = outsideRuleset(endpoints, allowLocalNetworks);
    if (!ruleset)
        return "the server's address is not an IP address";
    if (auto error = runNft(*ruleset))
        return "cannot block traffic outside the tunnel: " + *error;
    engaged_ = true;
    return std::nullopt;
}

std::optional<std::string> NftOutsideBlock::release() {
    if (!engaged_)
        return std::nullopt;
    engaged_ = false;
    if (auto error = runNft(outsideRulesetRemoval()))
        return "cannot remove the block of traffic outside the tunnel: " + *error;
    return std::nullopt;
}

std::vector<std::string> removeLeftoverBlock() {
    const std::string table = std::string(outsideBlockFamily) + " " + std::string(outsideBlockTable);
    // Listing an absent table fails; that is the common case, no leftover.
    if (runNft("list table " + table))
        return {};
    if (auto error = runNft(outsideRulesetRemoval()))
        return {"cannot remove the leftover table " + table + " that blocked traffic outside the tunnel: " + *error};
    return {"removed the leftover table " + table + " that blocked traffic outside the tunnel"};
}

} // namespace tavro
