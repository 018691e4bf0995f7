/*
 * Declares the one call through which the worker starts a scan; events go to the callback, and a
 * line sink may be passed as well, with null meaning none.
 */
#pragma once
// The scanner's driver as the worker calls it.

#include <ov_worker/error.hpp>

#include <ov_scan/lines.hpp>
#include <ov_scan/records.hpp>

#include <expected>
#include <functional>

namespace ov_worker {

using EventCallback = std::function<void(const ov_scan::ScanEvent&)>;

std::expected<ov_scan::ScanSummary, Error> run_scan(const ov_scan::ScanRequest& request,
                                                    const ov_scan::Cancellation& cancellation,
                                                    const EventCallback& callback, ov_scan::LineSink* lines = nullptr);

}  // namespace ov_worker
