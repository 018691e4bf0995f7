// Decodes one photo file to 768 through positioned reads, as the folder
// adapter reads it, in a process of its own, and says how far the decode
// raised the resident peak:
//
//   platform_vision_decode_peak <file> <max pixels> [<cap MiB>]
//
// prints "decoded=1 growth_kib=<n>", or "decoded=0 reason=<why> growth_kib=<n>".
// With a cap, the address space may grow by at most that much during the
// decode: a decode that would take far more fails instead of taking the
// machine's memory (not under sanitizers, whose shadow memory it would deny).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/vision/image.hpp"

namespace {

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s <file> <max pixels> [<cap MiB>]\n", argv[0]);
        return 2;
    }
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
    platform::vision::DecodeLimits limits;
    limits.max_pixels = std::strtoull(argv[2], nullptr, 10);
    auto read = [fd](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
        const ssize_t n = ::pread(fd, into.data(), into.size(), off_t(offset));
        return n > 0 ? std::size_t(n) : 0;
    };
    auto source = platform::vision::ImageSource::from_callback(read, std::uint64_t(st.st_size), limits);
    if (!source) {
        std::printf("decoded=0 reason=%s growth_kib=0\n", source.error().reason.c_str());
        return 0;
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (argc == 4) {
        rlimit cap{};
        if (::getrlimit(RLIMIT_AS, &cap) != 0) return 1;
        const rlim_t wanted = rlim_t(status_kib("VmSize:")) * 1024 + (rlim_t(std::strtoull(argv[3], nullptr, 10)) << 20);
        cap.rlim_cur = std::min(cap.rlim_max, wanted);
        if (::setrlimit(RLIMIT_AS, &cap) != 0) return 1;
    }
#endif
    // The peak from here on: 5 sets it to what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long base = status_kib("VmRSS:");
    auto image = platform::vision::decode(*source, 768);
    const long growth = status_kib("VmHWM:") - base;
    if (image)
        std::printf("decoded=1 growth_kib=%ld\n", growth);
    else
        std::printf("decoded=0 reason=%s growth_kib=%ld\n", image.error().reason.c_str(), growth);
    ::close(fd);
    return 0;
}
