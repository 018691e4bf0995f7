#include "scan_driver.hpp"

#if __has_include(<ov_scan/scan.hpp>)
#include <ov_scan/scan.hpp>
#define OV_WORKER_HAS_SCAN 1
#endif

namespace ov_worker {

std::expected<ov_scan::ScanSummary, Error> run_scan(const ov_scan::ScanRequest& request,
                                                    const ov_scan::Cancellation& cancellation,
                                                    const EventCallback& callback) {
#ifdef OV_WORKER_HAS_SCAN
    auto summary = ov_scan::scan(request, cancellation, callback);
    if (!summary) return std::unexpected(Error{summary.error().text()});
    return *summary;
#else
    (void)request;
    (void)cancellation;
    (void)callback;
    return std::unexpected(Error{"Folder scanning is not part of this build"});
#endif
}

}  // namespace ov_worker
