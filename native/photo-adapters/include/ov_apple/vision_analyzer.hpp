#pragma once
// Runs the analysis requests over one normalised picture, one after another,
// each with two checkpoints before it and published while it runs so that a
// pause on another thread can cancel it. A failing request leaves its signal
// unavailable; only a failing checkpoint ends the analysis.

#include <functional>
#include <memory>

#include "ov_apple/error.hpp"
#include "ov_apple/signals.hpp"
#include "platform/system/system.hpp"
#include "platform/vision/image.hpp"
#include "platform/vision/requests.hpp"

namespace ov_apple {

class OVVisionAnalyzer {
public:
    using Checkpoint = std::function<Result<>()>;
    // The request about to run, then nullptr once it has finished; the
    // receiver may keep the handle and cancel through it from any thread.
    using CurrentRequest = std::function<void(std::shared_ptr<platform::vision::Request>)>;

    OVVisionAnalyzer() = delete;

    // With the Linux requests and the version of this system.
    static Result<OVAppleSignals> analyze(const platform::vision::Image& image, const Checkpoint& checkpoint,
                                          const CurrentRequest& currentRequest = {});
    static Result<OVAppleSignals> analyze(const platform::vision::Image& image, const Checkpoint& checkpoint,
                                          const CurrentRequest& currentRequest,
                                          const platform::vision::RequestFactory& requests,
                                          platform::system::SystemVersion version);

    // The first observation of a feature-print request of that revision.
    static Result<platform::vision::FeaturePrintObservation> featurePrint(
        const platform::vision::Image& image, std::int64_t revision,
        const platform::vision::RequestFactory& requests = platform::vision::linux_requests());
    static Result<OVFeaturePrint> rawFeaturePrint(const platform::vision::FeaturePrintObservation& observation);
};

// A request failure in the form the rest of the native code passes on.
PlatformError platform_error(const platform::vision::VisionError& error);

}  // namespace ov_apple
