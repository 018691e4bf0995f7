/*
 * Walks the system's interface list, keeps the IPv4 entries as name and dotted text, and frees the
 * list before returning them.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "platform/http/server.hpp"

namespace platform::http {

std::expected<std::vector<InterfaceAddress>, std::string> ipv4_interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::unexpected(std::string("Cannot list network interfaces: ") + std::strerror(errno));
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An entry may carry no address at all, so the null test comes before the family is read.
        // An interface with two IPv4 addresses gives two results.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)) == nullptr) continue;
        out.push_back(InterfaceAddress{entry->ifa_name ? entry->ifa_name : "", text});
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace platform::http
