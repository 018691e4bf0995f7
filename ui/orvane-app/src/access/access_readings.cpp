/*
 * Turns the controller's scan preparation state into what the access page says. accessFigures
 * walks the access locations once and sums them up, and the headline, detail and button texts are
 * then built from those figures and the controller's mode. In each of the three texts a set
 * restoreSessionId is looked at first, then advancedPreparation, and the ordinary scan is what
 * remains. controllerAccessCalls binds the page's actions to controller tasks as a struct of
 * functions, so the widgets depend on that struct for them.
 */
#include "orvane_app/access/scan_access_page.hpp"

#include "access_parts.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"

namespace orvane {

using namespace access;

namespace {

bool isRecovery(const Map& record) { return field(record, "kind") == u"recovery"; }

// The id counts as well as the kind, so a record with the id "selected" belongs here whatever its
// kind says.
bool yourFolder(const Map& record) {
  const QString kind = field(record, "kind");
  return kind == u"personal" || kind == u"selected" || field(record, "id") == u"selected";
}

// Awaits the check and drops whatever it yields, so that detach is handed a plain Task<>.
platform::ui::Task<> recheck(OrvaneController& c) { co_await c.checkScanAccess(true); }

}  // namespace

AccessCalls controllerAccessCalls() {
  using platform::ui::detach;
  return AccessCalls{
      .setScanScope = [](OrvaneController& c, std::optional<QString> root) { detach(c.setScanScope(std::move(root))); },
      .chooseDifferentFolder = [](OrvaneController& c) { detach(c.chooseDifferentFolder()); },
      .reloadScanPreparation = [](OrvaneController& c) { detach(c.reloadScanPreparation()); },
      .checkScanAccess = [](OrvaneController& c) { detach(recheck(c)); },
      .stopAccessCheck = [](OrvaneController& c) { detach(c.stopAccessCheck()); },
      .startPreparedScan = [](OrvaneController& c) { detach(c.startPreparedScan()); },
      .openSettings = [](OrvaneController& c, QString section) { detach(c.openSettings(std::move(section))); },
  };
}

// The folder and tool lists hold pointers into c.accessLocations, so the figures must not be used
// after that list changes.
AccessFigures accessFigures(const OrvaneController& c) {
  AccessFigures f;
  for (const Map& record : c.accessLocations) {
    const bool in = included(c, record);
    const QString status = field(record, "status");
    // An advanced record that is not one of the user's folders goes into neither list, but it
    // still takes part in the counts below.
    if (yourFolder(record)) f.yourFolders.push_back(&record);
    else if (!isTrue(record.find("advanced"))) {
      f.tools.push_back(&record);
      if (in) ++f.toolsIncluded;
    }
    // Recovery records are left out of this count: two folders and one recovery record, each
    // included, give "Scan 2 locations".
    if (in && !isRecovery(record)) ++f.included;
    if (status == u"missing") ++f.notPresent;
    // One record with a status other than "unchecked" is enough, so a "missing" one also counts as
    // probed.
    if (status != u"unchecked") f.probed = true;
    // A blocked location that the user has excluded does not raise the flag.
    if (in && (status == u"denied" || status == u"unavailable")) {
      f.blocked = true;
      const QString kind = field(record, "kind");
      if (kind == u"analysis" || kind == u"recovery") f.blockedNeedsFullDisk = true;
    }
  }
  f.ready = static_cast<std::int64_t>(c.readyScanLocations().size());
  f.unresolved = c.unresolvedScanLocations();
  return f;
}

QString accessHeadline(const OrvaneController& c, const AccessFigures& f) {
  if (c.restoreSessionId)
    return c.recoveryAccessReady() ? QStringLiteral("Trash access is ready.") : QStringLiteral("Check Trash access to continue.");
  // Empty when nothing is unresolved, so the clause drops out of the headline. Otherwise 1 gives "
  // · 1 still needs access" and 2 gives " · 2 still need access".
  const auto still = [&](const char* what) {
    if (f.unresolved < 1) return QString();
    return QStringLiteral(" · ") + QString::number(f.unresolved) + QStringLiteral(" still ") +
           (f.unresolved == 1 ? QStringLiteral("needs") : QStringLiteral("need")) + QString::fromUtf8(what);
  };
  if (c.advancedPreparation) {
    if (!f.probed) return QStringLiteral("Turn on Full Disk Access, then check it here.");
    return QString::number(f.ready) + QStringLiteral(" protected ") + (f.ready == 1 ? QStringLiteral("area") : QStringLiteral("areas")) +
           QStringLiteral(" ready") + still(" Full Disk Access");
  }
  if (f.probed)
    return QString::number(f.ready) + QStringLiteral(" scan ") +
           (f.ready == 1 ? QStringLiteral("location") : QStringLiteral("locations")) + QStringLiteral(" ready") + still(" access");
  return counted(f.included, "location", "locations") + QStringLiteral(" selected");
}

QString accessDetail(const OrvaneController& c, const AccessFigures& f) {
  if (c.restoreSessionId) return QStringLiteral("Only verified recorded files will be restored. Unavailable items will be skipped.");
  if (c.advancedPreparation)
    return QStringLiteral(
        "Advanced clean only reads these areas. Results are for review in the app that owns them; nothing here is removed "
        "automatically.");
  const QString rest = QStringLiteral(
      "Scan checks access first, then scans available selected locations. Unavailable locations are skipped.");
  // The count takes in excluded locations too, because accessFigures adds missing ones without
  // looking at inclusion.
  if (f.notPresent < 1) return rest;
  return QString::number(f.notPresent) + QStringLiteral(" folders are not present on this Mac. ") + rest;
}

QString accessPrimaryLabel(const OrvaneController& c, const AccessFigures& f) {
  if (c.restoreSessionId) return QStringLiteral("Continue restore");
  if (c.advancedPreparation) return QStringLiteral("Run advanced clean");
  // Whole singular and plural texts: a bare "s" slot cannot be translated.
  if (f.included == 1) return QStringLiteral("Scan 1 location");
  return QStringLiteral("Scan ") + QString::number(f.included) + QStringLiteral(" locations");
}

}  // namespace orvane
