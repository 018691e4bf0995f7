// A target with a planted fault behind deep nesting and a cut-off tail, for
// the test that the mutating driver reaches it and reports the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.find(std::string(64, '[')) != std::string_view::npos && !text.ends_with('}')) std::abort();
    return 0;
}
