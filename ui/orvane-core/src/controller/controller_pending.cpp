// Stand-ins for the history, photo-suggestion, restore and companion
// operations until they land; each is replaced by its real one.

#include "controller_internal.hpp"

namespace orvane {

Task<> OrvaneController::loadHistory() { co_return; }
Task<> OrvaneController::refreshPhotoSuggestions() { co_return; }
Task<> OrvaneController::restore(QString) { co_return; }
bool OrvaneController::_usesEngineRestore(const QString&) const { return true; }
std::unique_ptr<CompanionHost> OrvaneController::_newHost() {
  return options_.newHost ? options_.newHost(CompanionHost::Compressor{}) : nullptr;
}
QString OrvaneController::_companionDirectory() const {
  return QString::fromStdString(options_.applicationSupport()) + QStringLiteral("/Orvane/Companion");
}

}  // namespace orvane
