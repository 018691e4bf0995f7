// Scan preparation: the catalogue of locations, inclusion, access probes
// under a check id, the freeze and the prepared scan's start.

#include "controller_internal.hpp"

namespace orvane {

Task<> OrvaneController::beginScanSetup(bool) { co_return; }
Task<> OrvaneController::beginAdvancedClean() { co_return; }
Task<> OrvaneController::prepareScan(bool, bool, std::optional<QString>) { co_return; }
Task<> OrvaneController::chooseScanFolder() { co_return; }
Task<> OrvaneController::setScanScope(std::optional<QString>) { co_return; }
Task<> OrvaneController::chooseDifferentFolder() { co_return; }
void OrvaneController::useDefaultScope() {}
void OrvaneController::includeScanLocation(const Map&, bool) {}
Task<bool> OrvaneController::checkScanAccess(bool) { co_return false; }
Task<> OrvaneController::stopAccessCheck() { co_return; }
Task<> OrvaneController::startPreparedScan() { co_return; }
Task<> OrvaneController::_startPreparedScan() { co_return; }
Task<> OrvaneController::reloadScanPreparation() { co_return; }
void OrvaneController::leaveScanPreparation() {}
void OrvaneController::_rememberRoot() {}
std::vector<Map> OrvaneController::readyScanLocations() const { return {}; }
std::int64_t OrvaneController::unresolvedScanLocations() const { return 0; }
std::int64_t OrvaneController::readyAdvancedLocations() const { return 0; }
bool OrvaneController::advancedAccessBlocked() const { return false; }
bool OrvaneController::recoveryAccessReady() const { return false; }

}  // namespace orvane
