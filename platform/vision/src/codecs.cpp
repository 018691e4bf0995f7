#include "codecs.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace platform::vision::codecs {

namespace {

using Decode = bool (*)(const cv::Mat*, int, cv::Mat*) noexcept;
using Encode = bool (*)(const char*, const cv::Mat*, const int*, std::size_t, std::vector<unsigned char>*) noexcept;

struct Module {
    Decode decode = nullptr;
    Encode encode = nullptr;
    std::string failure;
};

constexpr const char* kFile = "libtarnwell_image_codecs.so";
constexpr const char* kModuleVariable = "TARNWELL_IMAGE_CODECS";

// The program's bundle keeps the module in Contents/Frameworks, beside the
// program's own folder (Contents/MacOS, or Contents/Helpers for a helper), and
// the program looks for it nowhere else: not in the folder it was built in.
// Tests and tools that run from the build name the build's module in the
// environment themselves.
std::string module_path() {
    if (const char* named = std::getenv(kModuleVariable); named != nullptr && *named != '\0') return named;
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};  // a bare name would have dlopen search the library path
    return (program.parent_path().parent_path() / "Frameworks" / kFile).string();
}

const Module& module() {
    static const Module loaded = [] {
        Module m;
        const std::string path = module_path();
        if (path.empty()) {
            m.failure = "the picture codecs could not be loaded: the program's own path is unknown";
            return m;
        }
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            m.failure = "the picture codecs could not be loaded: " + std::string(why != nullptr ? why : path);
            return m;
        }
        m.decode = reinterpret_cast<Decode>(::dlsym(handle, "tarnwell_image_decode"));
        m.encode = reinterpret_cast<Encode>(::dlsym(handle, "tarnwell_image_encode"));
        if (m.decode == nullptr || m.encode == nullptr) m.failure = "the picture codecs module is incomplete: " + path;
        return m;
    }();
    return loaded;
}

const Module& usable_module() {
    const Module& m = module();
    if (!m.failure.empty()) throw std::runtime_error(m.failure);
    return m;
}

}  // namespace

cv::Mat decode(const cv::Mat& encoded, int flags) {
    cv::Mat out;
    if (!usable_module().decode(&encoded, flags, &out)) throw std::runtime_error("the picture codec failed");
    return out;
}

bool encode(const std::string& extension, const cv::Mat& image, std::vector<unsigned char>& out,
            const std::vector<int>& params) {
    return usable_module().encode(extension.c_str(), &image, params.data(), params.size(), &out);
}

}  // namespace platform::vision::codecs
