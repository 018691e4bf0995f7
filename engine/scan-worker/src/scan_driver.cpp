/*
 * Forwards a request to the scanner, handing it the line sink through its options, and reduces a
 * scanner error to the worker's own Error, of which the text alone survives.
 */
#include "scan_driver.hpp"

#include <ov_scan/scan.hpp>

namespace ov_worker {

std::expected<ov_scan::ScanSummary, Error> run_scan(const ov_scan::ScanRequest& request,
                                                    const ov_scan::Cancellation& cancellation,
                                                    const EventCallback& callback, ov_scan::LineSink* lines) {
    ov_scan::ScanOptions options;
    options.lines = lines;
    auto summary = ov_scan::scan(request, cancellation, callback, options);
    if (!summary) return std::unexpected(Error{summary.error().text()});
    return *summary;
}

}  // namespace ov_worker
