/*
 * Creates the app's pages and the selection bars and action object that go with them, and returns
 * them together as one PageSet for the shell to use.
 */
#include "orvane_app/pages.hpp"

#include "orvane_app/access/scan_access_page.hpp"
#include "orvane_app/activity_page.hpp"
#include "orvane_app/companion_page.hpp"
#include "orvane_app/customer_session.hpp"
#include "orvane_app/findings_page.hpp"
#include "orvane_app/photos/photos_page.hpp"
#include "orvane_app/videos/videos_page.hpp"

namespace orvane {

PageSet makePages() {
  // These pages get local names because other fields are derived from them: the selection bar from
  // findings, the shared calls from scanAccess.
  auto* findings = new FindingsPage;
  auto* scanAccess = new ScanAccessPage;
  auto* companion = new CompanionPage;
  companion->setFinishCustomerSession([](OrvaneShell& shell) { platform::ui::detach(_finishCustomerSession(shell)); });
  return PageSet{
      .overview = new OverviewPage,
      .findings = findings,
      .photos = new PhotosPage,
      .videos = new VideosPage,
      .companion = companion,
      .activity = new ActivityPage,
      .settings = new SettingsPage,
      .scanAccess = scanAccess,
      .scanAccessActions = new ScanAccessActions(scanAccess->sharedCalls()),
      .findingsSelectionBar = findings->selectionBar(),
      .photoSelectionBar = new PhotoSelectionBar,
  };
}

}  // namespace orvane
