#include "codecs.hpp"

#include <dlfcn.h>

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

// The program's bundle keeps the module in Contents/Frameworks, beside the
// program's own folder; tests and tools run from the build, where it was made.
std::string module_path() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path bundled = program.parent_path().parent_path() / "Frameworks" / kFile;
        if (std::filesystem::is_regular_file(bundled, error)) return bundled.string();
    }
    return TARNWELL_IMAGE_CODECS;
}

const Module& module() {
    static const Module loaded = [] {
        Module m;
        const std::string path = module_path();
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
