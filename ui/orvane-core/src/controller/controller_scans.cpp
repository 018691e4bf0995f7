// Scans on their four roads, the resume of paused scans, the photo source
// and cancel.

#include "controller_internal.hpp"

namespace orvane {

Task<> OrvaneController::scan(bool, bool, bool) { co_return; }
Task<> OrvaneController::scanFolder() { co_return; }
Task<> OrvaneController::resumeFilesystemScan(QString) { co_return; }
bool OrvaneController::canResumeFilesystemScan() const { return false; }
Task<> OrvaneController::loadPausedPhotoScan() { co_return; }
void OrvaneController::_clearPhotoResumeDescriptor() {}
Task<> OrvaneController::resumePhotoScan() { co_return; }
bool OrvaneController::canResumePhotoScan() const { return false; }
std::optional<QString> OrvaneController::pausedPhotoSource() const { return std::nullopt; }
Task<> OrvaneController::setMacPhotoSource(MacPhotoSource) { co_return; }
Task<> OrvaneController::cancel() { co_return; }
orvane_engine::EventCallback OrvaneController::_engineEvents() {
  return [this](Map event) { _nativeEvent(Value(std::move(event))); };
}
Task<> OrvaneController::_runScan(bool, bool, bool, std::optional<QStringList>, std::optional<QString>) { co_return; }
Task<> OrvaneController::_runResumeFilesystemScan(QString) { co_return; }
void OrvaneController::_startElapsedTicker() {}
std::int64_t OrvaneController::_countUnavailableLocations() const { return 0; }

}  // namespace orvane
