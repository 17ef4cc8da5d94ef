#pragma once

// A DNSConfigurator that records what it is asked and answers at once (a
// task on the caller's queue), or when the test lets it.

#include "platform/net/DNSConfigurator.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavro::test {

class RecordingDNS : public DNSConfigurator {
public:
    struct Applied {
        TunnelLink link;
        DNSSettings dns;
    };

    void apply(const TunnelLink& link, const DNSSettings& dns, std::shared_ptr<Scheduler> queue,
               std::function<void(std::optional<std::string>)> done) override {
        applied.push_back({link, dns});
        auto answer = [done = std::move(done), notice = notice] { done(notice); };
        if (holdAnswers)
            held.push_back(std::move(answer));
        else
            queue->post(std::move(answer));
    }

    void revert(const TunnelLink& link) override { reverted.push_back(link); }

    std::vector<std::string> removeLeftovers() override { return {}; }

    // answerHeld runs the answers kept back while holdAnswers was set.
    void answerHeld() {
        auto answers = std::move(held);
        held.clear();
        for (auto& a : answers)
            a();
    }

    std::optional<std::string> notice; // what every apply answers
    bool holdAnswers = false;
    std::vector<Applied> applied;
    std::vector<TunnelLink> reverted;
    std::vector<std::function<void()>> held;
};

} // namespace tavro::test
