// Native and media events: progress, findings, cleanup items, job ends,
// stops and failures, and the texts of the progress panel.

#include "controller_internal.hpp"

namespace orvane {

void OrvaneController::_nativeEvent(const Value&) {}
void OrvaneController::_mediaEvent(const Value&) {}
void OrvaneController::_eventError(std::exception_ptr) {}
bool OrvaneController::cancellationRequested() const { return jobId && cancelRequestedJobId == jobId; }
std::int64_t OrvaneController::unreadableCount() const { return 0; }
std::int64_t OrvaneController::scanCoverageIssueCount() const { return 0; }
QString OrvaneController::scanCompletionLabel() const { return {}; }
QString OrvaneController::scanProgressTitle() const { return {}; }
std::optional<QString> OrvaneController::scanProgressDetail() const { return std::nullopt; }
std::string OrvaneController::_cleanupSummaryJson() const { return "{}"; }

}  // namespace orvane
