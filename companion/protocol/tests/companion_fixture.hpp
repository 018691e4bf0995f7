#pragma once
// The native side of the secret methods for companion tests: an in-memory
// store on "orvane/native" whose answers a test can replace call by call,
// and a fixture with a private folder and the user interface's store.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "companion_protocol/secure_storage.hpp"
#include "platform/channel/channels.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "platform/ui/services.hpp"
#include "tarnwell/qt_test.hpp"

namespace orvane::companion {}

namespace orvane::test {

namespace pc = platform::channel;
using namespace ::orvane::companion;

template <class T>
T wait_for(QCoro::Task<T>&& task) {
    return tarnwell::qt_test::wait_in_loop(std::move(task));
}

class FakeNative {
public:
    // Answers a call in place of the store when it returns true.
    using Intercept = std::function<bool(const pc::MethodCall& call, const pc::Responder& responder)>;

    explicit FakeNative(pc::Endpoint native) : channel_(native, "orvane/native") {
        channel_.set_handler([this](const pc::MethodCall& call, pc::Responder responder) { serve(call, responder); });
    }
    ~FakeNative() { channel_.set_handler({}); }

    std::map<std::string, std::string> store;
    std::vector<std::string> calls;  // "method key", in order
    Intercept intercept;

    std::size_t count(std::string_view method) const {
        std::size_t n = 0;
        for (const auto& c : calls) n += c.starts_with(std::string(method) + " ");
        return n;
    }

private:
    void serve(const pc::MethodCall& call, const pc::Responder& responder) {
        const std::string* key = call.arguments.find_string("key");
        calls.push_back(call.method + " " + (key ? *key : std::string("?")));
        if (intercept && intercept(call, responder)) return;
        orvane::answer_secret_call_from(store, call, responder);
    }

    pc::MethodChannel channel_;
};

class CompanionFixture : public ::testing::Test {
protected:
    pc::QtMainQueue queue;
    pc::Messenger messenger{queue};
    FakeNative native{messenger.native()};
    NativeSecretStore secrets{messenger.ui()};
    platform::ui::PrivateTempFolder temp{"companion-test"};

    std::string path(std::string_view name) const { return temp.path() + "/" + std::string(name); }

    static bool exists(const std::string& file) {
        struct stat st;
        return ::lstat(file.c_str(), &st) == 0;
    }
    static unsigned mode_of(const std::string& file) {
        struct stat st;
        return ::lstat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    static std::string read_file(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write_file(const std::string& file, std::string_view text) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // The names in a folder, sorted.
    static std::vector<std::string> names_in(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Runs `task`, expecting it to fail with an exception of type E; its what().
template <class E, class T>
std::string failure_of(platform::ui::Task<T>&& task) {
    try {
        wait_for(std::move(task));
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other exception: ") + e.what();
    }
    return "no failure";
}

}  // namespace orvane::test
