#pragma once
// Test clips made by the system's ffmpeg from its generated sources, for the
// tests of the media layers (header only; links platform_process).

#include <string>
#include <vector>

#include <platform/process/process.hpp>

namespace platform::media::testing {

inline constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

struct Clip {
    double seconds = 1.0;
    int width = 320;
    int height = 240;
    int fps = 30;
    bool audio = true;
    int channels = 2;
    std::string video_codec = "libx264";
    std::vector<std::string> extra = {};  // more output options, before the path
};

// Writes `clip` to `path` (the container follows the extension); answers
// ffmpeg's complaint on failure, empty on success.
inline std::string make_clip(const std::string& path, const Clip& clip) {
    namespace pp = platform::process;
    pp::SpawnOptions options;
    options.program = kFfmpeg;
    const std::string size = std::to_string(clip.width) + "x" + std::to_string(clip.height);
    options.arguments = {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                         "testsrc2=size=" + size + ":rate=" + std::to_string(clip.fps) +
                             ":duration=" + std::to_string(clip.seconds)};
    if (clip.audio) {
        options.arguments.insert(options.arguments.end(),
                                 {"-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(clip.seconds)});
    }
    options.arguments.insert(options.arguments.end(), {"-c:v", clip.video_codec, "-pix_fmt", "yuv420p"});
    if (clip.video_codec == "libx264") options.arguments.insert(options.arguments.end(), {"-preset", "ultrafast"});
    if (clip.audio) {
        options.arguments.insert(options.arguments.end(),
                                 {"-c:a", "aac", "-ac", std::to_string(clip.channels), "-shortest"});
    }
    options.arguments.insert(options.arguments.end(), clip.extra.begin(), clip.extra.end());
    options.arguments.push_back(path);
    options.environment = {"PATH=/usr/bin:/bin"};
    options.output = pp::Stdio::Null;
    options.errors = pp::Stdio::Pipe;
    pp::RunLimits limits;
    limits.deadline = std::chrono::milliseconds(120000);
    auto ran = pp::run(options, limits);
    if (!ran) return ran.error().text();
    if (ran->status.status() != 0) return "ffmpeg failed: " + ran->errors.kept;
    return {};
}

}  // namespace platform::media::testing
