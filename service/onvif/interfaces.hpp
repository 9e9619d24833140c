// The box's interface list as the kernel gives it (getifaddrs): the one
// place the bridge reads it, for the address it shows itself on, the
// networks a notification may go to, and GetNetworkInterfaces.
#pragma once

#include <ifaddrs.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace ptzd::onvif {

struct FreeInterfaces {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
// Walked with ifa_next; freed with its holder.
using InterfaceList = std::unique_ptr<ifaddrs, FreeInterfaces>;

// Null with error set when the list cannot be read. (An empty list is
// null too, with error empty.)
inline InterfaceList read_interfaces(std::string& error) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        error = std::string("getifaddrs: ") + std::strerror(errno);
        return nullptr;
    }
    return InterfaceList(list);
}

}  // namespace ptzd::onvif
