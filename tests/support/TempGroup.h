#pragma once

// TempGroup is a group database for a service run in a mount namespace of
// its own (ServiceProcess::Options::groupFile): a copy of the machine's
// /etc/group plus one group under a gid the machine does not use. The
// service sees the file at /etc/group; the machine's file is never
// touched, and the namespace goes with the service.

#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavro::test {

class TempGroup {
public:
    explicit TempGroup(const std::filesystem::path& dir)
        : file_(dir / "group"), name_("tavro-admit-" + std::to_string(::getpid())) {
        std::ifstream in("/etc/group");
        std::ostringstream text;
        text << in.rdbuf();
        machine_ = text.str();
        if (!machine_.empty() && machine_.back() != '\n')
            machine_ += '\n';
        for (gid_t gid = 64999; gid > 60000; --gid)
            if (!::getgrgid(gid)) {
                gid_ = gid;
                break;
            }
        ok_ = gid_ != 0 && setMembers({});
        // Readable by the service's NSS whatever uid it runs as.
        std::filesystem::permissions(file_, std::filesystem::perms(0644));
    }

    bool ok() const { return ok_; }
    const std::filesystem::path& file() const { return file_; }
    const std::string& name() const { return name_; }
    gid_t gid() const { return gid_; }

    // setMembers rewrites the file in place: the same inode, which the
    // service's bind mount shows.
    bool setMembers(const std::vector<std::string>& members) {
        std::string line = name_ + ":x:" + std::to_string(gid_) + ":";
        for (std::size_t i = 0; i < members.size(); ++i)
            line += (i ? "," : "") + members[i];
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out << machine_ << line << "\n";
        out.flush();
        return static_cast<bool>(out);
    }

private:
    std::filesystem::path file_;
    std::string name_;
    std::string machine_;
    gid_t gid_ = 0;
    bool ok_ = false;
};

} // namespace tavro::test
