// The test phone in a process of its own against a host in this one, over
// 127.0.0.1: pair, upload, compression, polls and the download of the
// smaller copy.

#include <fstream>

#include "host_fixture.hpp"
#include "platform/process/environment.hpp"
#include "platform/process/process.hpp"

namespace orvane::test {
namespace {

// The computer's compression as a stand-in: the first half of the input.
platform::ui::Task<json> halve(json request) {
    std::ifstream in(request["inputPath"].get<std::string>(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), {});
    const std::string output = request["outputDirectory"].get<std::string>() + "/out.mp4";
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before the answer names it. The division rounds down: 786,509 bytes give 393,254.
    std::ofstream(output, std::ios::binary) << input.substr(0, input.size() / 2);
    json answer = {{"path", output}, {"engine", "test"}};
    co_return answer;
}

class PhoneProcess : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        // Set before the restart below, so that start() already runs with the system clock, in
        // milliseconds since the epoch.
        host->_nowMs = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
        host->compressor = halve;
        // A new pairing window on the real clock.
        wait_for(host->stop());
        start();
    }

    // Runs the phone to its end on a worker while this thread keeps turning its event loop: the
    // host lives in this process and has to answer the phone meanwhile, so a blocking wait here
    // would stall both.
    platform::process::RunResult run_phone(std::vector<std::string> arguments) {
        platform::process::SpawnOptions options;
        options.program = COMPANION_PHONE;
        options.arguments = std::move(arguments);
        options.environment = platform::process::helper_environment();
        options.environment.push_back("QT_QPA_PLATFORM=offscreen");
        options.errors = platform::process::Stdio::Pipe;
        // The copy of the options belongs to the closure, since the worker uses it on another
        // thread.
        std::function<platform::process::RunResult()> work = [options] {
            platform::process::RunLimits limits;
            // Shorter than the 90 s wait below, so a hung phone meets its own limit first and its
            // output can still be reported.
            limits.deadline = std::chrono::seconds(60);
            limits.output_cap = 1 << 20;
            auto result = platform::process::run(options, limits);
            if (!result) throw std::runtime_error("companion-phone did not start");
            return std::move(*result);
        };
        return tarnwell::qt_test::wait_in_loop(on_worker<platform::process::RunResult>(std::move(work)), std::chrono::seconds(90));
    }
    static std::vector<json> lines_of(const std::string& text) {
        std::vector<json> out;
        std::size_t at = 0;
        while (at < text.size()) {
            // Without a final newline `end` is npos: substr then takes the rest and the loop ends.
            // An empty line would make parse throw.
            const std::size_t end = text.find('\n', at);
            out.push_back(json::parse(text.substr(at, end - at)));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }
};

TEST_F(PhoneProcess, PairsUploadsCompressesAndDownloadsTheSmallerCopy) {
    // 786,509 bytes: three blocks of 256 KiB and a tail of 77, so the upload does not end on a
    // block boundary.
    std::string video(3 * 262'144 + 77, '\0');
    // i * 7 alone repeats every 256 bytes; i / 1000 makes the blocks differ. Byte 0 is 0, byte
    // 262,144 is 6, so swapped blocks would show.
    for (std::size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 7 + i / 1000);
    write_file(path("clip.mov"), video);

    const auto run = run_phone({"--dir", path("phone"), "--uri", host->pairingPayload(), "--events", "pair", "upload",
                                path("clip.mov"), "clip-1", "compress", "clip-1", "balanced", "wait", "@job", "download",
                                "@output", path("received/clip-small.mp4")});
    ASSERT_EQ(run.status.status(), 0) << run.errors.kept;
    const auto lines = lines_of(run.output.kept);
    // One line for each of the five steps; events go to standard error. Fatal, because the lines
    // are indexed below.
    ASSERT_EQ(lines.size(), 5u) << run.output.kept;
    EXPECT_EQ(lines[0]["step"], "pair");
    const std::string device = lines[0]["result"]["deviceId"];
    EXPECT_EQ(host->trustedDevices(), std::vector<std::string>{device});
    EXPECT_EQ(lines[1]["result"], "clip-1");
    const std::string job = lines[2]["result"];
    EXPECT_EQ(lines[3]["result"]["id"], job);
    EXPECT_EQ(lines[3]["result"]["state"], "complete");
    EXPECT_EQ(lines[4]["result"], path("received/clip-small.mp4"));

    EXPECT_EQ(read_file(path("received/clip-small.mp4")), video.substr(0, video.size() / 2));
    EXPECT_EQ(read_file(data("clip-1")), video);
    EXPECT_EQ((*host->_manifests.find("clip-1"))["owner"], device);
    // The phone dumps its events without spaces, which this exact text relies on.
    EXPECT_NE(run.errors.kept.find("\"state\":\"downloaded\""), std::string::npos);
    EXPECT_TRUE(exists(path("phone/paired-host.json")));
}

}  // namespace
}  // namespace orvane::test
