#pragma once
// The desktop methods of "orvane/native" over a desktop: folder and video
// panels, links, files, the file manager, the Trash, installed
// applications, the removal of photo previews, system information and the
// language of the main menu.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ov_native/orvane_native.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/strings.hpp"

namespace ov_native {

inline constexpr std::string_view photos_hint =
    "Open Apple Photos \u2192 Recently Deleted, review the items, then permanently delete them to reclaim storage.";
inline constexpr std::string_view preview_scope =
    "App-owned photo previews only; originals, compressed outputs, archives and history retained";

class OrvaneDesktop final : public std::enable_shared_from_this<OrvaneDesktop> {
public:
    // `home` is the engine's home folder, which holds the Trash.
    static std::shared_ptr<OrvaneDesktop> create(std::shared_ptr<platform::desktop::Desktop> desktop,
                                                 std::string home);

    // The text of an English key in the call's "uiLanguage", else in the
    // process's own language; the key itself where a table lacks it.
    std::string ui_text(std::string_view key, const platform::channel::Map& arguments) const;
    // Retitles the main menu for the call's language; never fails. Main thread.
    void update_menu_language(const platform::channel::Map& arguments);

    // The channel's slots, each holding this object.
    DesktopServices services();

private:
    OrvaneDesktop(std::shared_ptr<platform::desktop::Desktop> desktop, std::string home);
    class Localizer;
    void retitle(platform::desktop::Menu& menu, const platform::desktop::StringsTable& english, Localizer& texts,
                 const platform::channel::Map& arguments);

    std::shared_ptr<platform::desktop::Desktop> desktop_;
    std::string home_;
    // The English key found for each menu item; only gains entries.
    std::map<std::uint64_t, std::string> menu_language_keys_;
};

// The channel's desktop slots on the Linux desktop.
DesktopServices desktop_services(std::shared_ptr<platform::desktop::Desktop> desktop, const std::string& home);

}  // namespace ov_native
