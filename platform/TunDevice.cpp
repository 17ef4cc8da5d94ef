#include "platform/TunDevice.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavro {

namespace {

constexpr char namePattern[] = "tavro%d";

} // namespace

std::shared_ptr<TunDevice> TunDevice::open(const asio::any_io_executor& executor, std::error_code& error) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = {errno, std::system_category()};
        return nullptr;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, namePattern, sizeof namePattern);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        error = {errno, std::system_category()};
        ::close(fd);
        return nullptr;
    }
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';
    std::string name = ifr.ifr_name;
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) {
        error = {errno, std::system_category()};
        ::close(fd);
        return nullptr;
    }
    asio::posix::stream_descriptor descriptor(executor, fd);
    error.clear();
    return std::shared_ptr<TunDevice>(new TunDevice(std::move(descriptor), std::move(name), static_cast<int>(index)));
}

TunDevice::TunDevice(asio::posix::stream_descriptor descriptor, std::string name, int index)
    : descriptor_(std::move(descriptor)), name_(std::move(name)), index_(index) {}

TunDevice::~TunDevice() { close(); }

void TunDevice::close() {
    std::error_code ignored;
    descriptor_.close(ignored);
}

void TunSlot::set(std::shared_ptr<TunDevice> device) {
    device_ = std::move(device);
    if (changed_)
        changed_();
}

} // namespace tavro
