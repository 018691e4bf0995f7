#pragma once
// How assistive technology sees the access screens' painted parts: the Full
// Disk Access picture is one image with no parts of its own, and the status
// box is a notification whose changes are announced.

class QWidget;

namespace orvane {

// Installs the interface factory once per process.
void installAccessAccessibility();
// Tells assistive technology that `box` changed what it says.
void announceChange(QWidget* box);

}  // namespace orvane
