#pragma once

// StoreWriter takes the configuration store's writes and removes off the
// service's loop: a thread of its own performs them one at a time, in the
// order they were submitted (so a remove after a save leaves no file, and
// two saves of one id end with the later), and each result is handed back
// as a task on the io_context. A slow disk (fsync of a file and of its
// directory) then delays only the request that waits for it.
//
// The store's reads (loadAll at start) stay on the loop; they must not run
// while writes are pending, as loadAll removes temporary files.
//
// Destruction finishes every submitted job first; results not yet handed
// back are dropped with the io_context's queue.

#include "Engine/Bytes.h"
#include "Shared/Result.h"
#include "platform/service/ConfigurationStore.h"

#include <asio/io_context.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tavro {

class StoreWriter {
public:
    using Completion = std::function<void(Result<Done>)>;
    // Run on the writer's thread before each job; tests hold the disk with it.
    using Gate = std::function<void()>;

    // `store` must outlive the writer.
    StoreWriter(asio::io_context& io, ConfigurationStore& store, Gate gate = {});
    ~StoreWriter();
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    // write stores `content` as configuration `id` (ConfigurationStore::write);
    // the content is wiped once written.
    void write(std::string id, Bytes content, Completion done);
    // remove deletes configuration `id` (ConfigurationStore::remove).
    void remove(std::string id, Completion done);

private:
    struct Job {
        std::string id;
        bool remove = false;
        Bytes content;
        Completion done;
    };

    void submit(Job job);
    void work();

    asio::io_context& io_;
    ConfigurationStore& store_;
    Gate gate_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool closing_ = false;
    std::thread thread_;
};

} // namespace tavro
