#include "orvane_app/pages.hpp"

#include "orvane_app/activity_page.hpp"
#include "orvane_app/companion_page.hpp"
#include "orvane_app/findings_page.hpp"
#include "orvane_app/placeholder_pages.hpp"

namespace orvane {

PageSet makePages() {
  auto* findings = new FindingsPage;
  return PageSet{
      .overview = new OverviewPage,
      .findings = findings,
      .photos = new PlaceholderPage("photos", "Photo review", "Your photo review starts here."),
      .videos = new PlaceholderPage("videos", "Smaller videos", "Make a smaller copy, compare the result, and keep your original until you decide."),
      .companion = new CompanionPage,
      .activity = new ActivityPage,
      .settings = new SettingsPage,
      .scanAccess = new ScanAccessPage,
      .scanAccessActions = new ScanAccessActions,
      .findingsSelectionBar = findings->selectionBar(),
      .photoSelectionBar = new PhotoSelectionBar,
  };
}

}  // namespace orvane
