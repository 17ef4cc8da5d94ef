#include "platform/net/NftOutsideBlock.h"

#include "platform/net/OutsideRuleset.h"

#include <nftables/libnftables.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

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

// What one run asks of the shared table.
struct Member {
    bool blocking = false;
    bool allowLocalNetworks = false;
    std::vector<LinkEndpoint> endpoints;
};

// SharedTable is the service's one table and the runs it serves.
class SharedTable {
public:
    static SharedTable& instance() {
        static SharedTable table;
        return table;
    }

    // change sets (or, without `member`, drops) one run's wishes and puts
    // the table in line; on failure nothing changes.
    std::optional<std::string> change(std::uint64_t id, std::optional<Member> member) {
        std::lock_guard lock(mutex_);
        std::map<std::uint64_t, Member> next = members_;
        if (member)
            next[id] = std::move(*member);
        else
            next.erase(id);
        if (auto problem = apply(next))
            return problem;
        members_ = std::move(next);
        return std::nullopt;
    }

private:
    std::optional<std::string> apply(const std::map<std::uint64_t, Member>& members) {
        std::vector<LinkEndpoint> endpoints;
        bool blocking = false;
        bool allowLocal = true;
        bool lookingUp = false;
        for (const auto& [id, m] : members) {
            for (const LinkEndpoint& e : m.endpoints)
                endpoints.push_back(e);
            if (m.blocking) {
                blocking = true;
                allowLocal = allowLocal && m.allowLocalNetworks;
                lookingUp = lookingUp || m.endpoints.empty();
            }
        }
        if (!blocking) {
            if (!installed_)
                return std::nullopt;
            if (auto error = runNft(outsideRulesetRemoval()))
                return "cannot remove the block of traffic outside the tunnel: " + *error;
            installed_ = false;
            return std::nullopt;
        }
        const auto ruleset = outsideRuleset(endpoints, allowLocal, lookingUp);
        if (!ruleset)
            return "the server's address is not an IP address";
        if (auto error = runNft(*ruleset))
            return "cannot block traffic outside the tunnel: " + *error;
        installed_ = true;
        return std::nullopt;
    }

    std::mutex mutex_;
    std::map<std::uint64_t, Member> members_;
    bool installed_ = false;
};

std::atomic<std::uint64_t> nextMember{1};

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

NftOutsideBlock::NftOutsideBlock() : member_(nextMember++) {}

NftOutsideBlock::~NftOutsideBlock() { (void)release(); }

std::optional<std::string> NftOutsideBlock::engage(const std::vector<LinkEndpoint>& endpoints,
                                                   bool allowLocalNetworks) {
    return SharedTable::instance().change(member_, Member{true, allowLocalNetworks, endpoints});
}

void NftOutsideBlock::passThrough(const std::vector<LinkEndpoint>& endpoints) {
    // A failure leaves the table as it was, closed; this run's attempt then
    // fails at the block like any other packet and is retried.
    (void)SharedTable::instance().change(member_, Member{false, false, endpoints});
}

std::optional<std::string> NftOutsideBlock::release() { return SharedTable::instance().change(member_, std::nullopt); }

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
