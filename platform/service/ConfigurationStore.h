#pragma once

// ConfigurationStore keeps the tunnel configurations on disk: one file per
// configuration, "<id>.cbor" in the state directory (mode 0700), each file
// mode 0600 and replaced atomically, so a crash leaves either the old or
// the new content. The files hold passwords: only the service's uid may
// read them, and the buffers that carried a file's content are wiped.
//
// A file is at most limits::configurationBytes long: save refuses a larger
// configuration and loadAll skips a larger file, so whatever was saved
// loads again.

#include "Shared/Result.h"
#include "platform/control/TunnelConfiguration.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tavro {

class ConfigurationStore {
public:
    // skipped is told the name of each file loadAll passes over and why
    // (never the content). Default: one service log line.
    using SkipReport = std::function<void(const std::string& fileName, const std::string& reason)>;

    explicit ConfigurationStore(std::filesystem::path directory, SkipReport skipped = {});

    // open creates the directory (mode 0700) if missing. An existing one
    // must be a directory owned by this process's user with mode 0700.
    // Reasons name the directory and the problem.
    Result<Done> open();

    // loadAll reads every configuration file, in the order of their ids.
    // Unreadable, oversized, corrupt or truncated files, files beyond a
    // configuration's bounds, and files whose content names another id, are
    // skipped with one report each. Temporary files left by an interrupted
    // save are removed.
    std::vector<TunnelConfiguration> loadAll();

    // save writes `configuration` (its id must be a configuration id) as
    // encodeStoredConfiguration makes it; see write.
    Result<Done> save(const TunnelConfiguration& configuration);

    // write stores `content` as the file of configuration `id`: temporary
    // file in the same directory, fsync, rename over the old file, fsync of
    // the directory. Content over the size bound is refused with the
    // reason naming the bound ("the configuration is 70 KiB; the limit is
    // 64 KiB") and nothing is written.
    Result<Done> write(const std::string& id, ByteView content);

    // remove deletes the configuration's file; a missing file is success.
    Result<Done> remove(const std::string& id);

    // pathOf is the file of configuration `id` (which must be a
    // configuration id).
    std::filesystem::path pathOf(const std::string& id) const;

    const std::filesystem::path& directory() const { return dir_; }

private:
    Result<Done> syncDirectory();

    std::filesystem::path dir_;
    SkipReport skipped_;
};

} // namespace tavro
