#include "platform/service/StoreWriter.h"

#include "Shared/Wipe.h"

#include <asio/post.hpp>

#include <utility>

namespace tavro {

StoreWriter::StoreWriter(asio::io_context& io, ConfigurationStore& store, Gate gate)
    : io_(io), store_(store), gate_(std::move(gate)), thread_([this] { work(); }) {}

StoreWriter::~StoreWriter() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void StoreWriter::write(std::string id, Bytes content, Completion done) {
    submit(Job{std::move(id), false, std::move(content), std::move(done)});
}

void StoreWriter::remove(std::string id, Completion done) {
    submit(Job{std::move(id), true, {}, std::move(done)});
}

void StoreWriter::submit(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void StoreWriter::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            if (jobs_.empty())
                return; // closing, and every job is done
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        if (gate_)
            gate_();
        Result<Done> result = job.remove ? store_.remove(job.id) : store_.write(job.id, job.content);
        wipe(job.content);
        if (job.done)
            asio::post(io_, [done = std::move(job.done), result = std::move(result)]() mutable {
                done(std::move(result));
            });
    }
}

} // namespace tavro
