#include "platform/net/TunDevice.h"

#include "platform/net/Segmentation.h"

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

// The kernel refuses a set it cannot fully take; each is tried in turn.
constexpr unsigned offloadChoices[] = {
    TunDevice::offloadChecksum | TunDevice::offloadTCPv4 | TunDevice::offloadUDP,
    TunDevice::offloadChecksum | TunDevice::offloadTCPv4,
    0,
};

// takeOffloads asks for the best set of offloads the kernel grants and
// answers it.
unsigned takeOffloads(int fd) {
    for (const unsigned offloads : offloadChoices)
        if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(offloads)) == 0)
            return offloads;
    return 0;
}

} // namespace

std::shared_ptr<TunDevice> TunDevice::open(const asio::any_io_executor& executor, std::error_code& error) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = {errno, std::system_category()};
        return nullptr;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::memcpy(ifr.ifr_name, namePattern, sizeof namePattern);
    int headerSize = OffloadHeader::size;
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0 || ::ioctl(fd, TUNSETVNETHDRSZ, &headerSize) < 0) {
        error = {errno, std::system_category()};
        ::close(fd);
        return nullptr;
    }
    const unsigned offloads = takeOffloads(fd);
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
    return std::shared_ptr<TunDevice>(
        new TunDevice(std::move(descriptor), std::move(name), static_cast<int>(index), offloads));
}

TunDevice::TunDevice(asio::posix::stream_descriptor descriptor, std::string name, int index, unsigned offloads)
    : descriptor_(std::move(descriptor)), name_(std::move(name)), index_(index), offloads_(offloads) {}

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
