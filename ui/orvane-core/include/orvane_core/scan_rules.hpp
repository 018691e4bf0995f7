#pragma once
// Readings of a running scan that the controller and the pages share.

#include <QString>

namespace orvane {

// The phase as the scan's titles name it: none for the read worker's fallback
// "Scanning" (a location without a title), which names no place and would
// read "Checking Scanning".
inline QString namedScanPhase(const QString& phase) {
  return phase == QLatin1String("Scanning") ? QString() : phase;
}

}  // namespace orvane
