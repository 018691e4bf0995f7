#include "orvane_app/pages.hpp"

#include "orvane_app/access/scan_access_page.hpp"
#include "orvane_app/findings_page.hpp"
#include "orvane_app/placeholder_pages.hpp"

namespace orvane {

PageSet makePages() {
  auto* findings = new FindingsPage;
  auto* scanAccess = new ScanAccessPage;
  return PageSet{
      .overview = new OverviewPage,
      .findings = findings,
      .photos = new PlaceholderPage("photos", "Photo review", "Your photo review starts here."),
      .videos = new PlaceholderPage("videos", "Smaller videos", "Make a smaller copy, compare the result, and keep your original until you decide."),
      .companion = new PlaceholderPage("companion", "Connect iPhone", "Help your iPhone make space with verified transfers and local compression."),
      .activity = new PlaceholderPage("activity", "Activity & restore", "Activity records cleanup and offers recovery when available."),
      .settings = new SettingsPage,
      .scanAccess = scanAccess,
      .scanAccessActions = new ScanAccessActions(scanAccess->sharedCalls()),
      .findingsSelectionBar = findings->selectionBar(),
      .photoSelectionBar = new PhotoSelectionBar,
  };
}

}  // namespace orvane
