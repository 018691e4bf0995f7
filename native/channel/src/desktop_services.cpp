/*
 * Fills the slots through which the method channel reaches the desktop: menu language, opening
 * paths, file panels, installed apps and storage figures. Slots that need the desktop hold a
 * shared pointer to one OrvaneDesktop, so it lives as long as they do. Main-thread slots answer
 * through a Responder, while slots that take the engine return a Result for the channel to turn
 * into a reply. Texts come from a Localizer built anew for each call, so its tables are not kept
 * between calls.
 */
#include "ov_native/desktop_services.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <utility>

#include <ov_base/paths.hpp>
#include <platform/desktop/files.hpp>
#include <platform/fs/fs.hpp>
#include <platform/photos/library.hpp>

#include "ov_native/engine.hpp"
#include "ov_native/photo_review.hpp"

namespace ov_native {
namespace {

namespace pc = platform::channel;
namespace pd = platform::desktop;

// Null both for a missing key and for a value that is not text. The pointer refers into
// `arguments` and must not outlive it.
const std::string* text(const pc::Map& arguments, std::string_view key) {
    const auto* value = arguments.find(key);
    return value ? value->get_string() : nullptr;
}

pc::Map opened(bool value) { return pc::Map{{"opened", value}}; }

// Changes ASCII letters only: 'D' becomes 68 - 65 + 97 = 100, which is 'd'. Other bytes, such as
// those of UTF-8 sequences, stay as they are.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Only a plain document may be handed to its default application: a
// launcher, a script or anything executable would run instead.
bool openable_document(const std::string& path) {
    if (!path.starts_with('/')) return false;
    auto status = platform::fs::status_at(AT_FDCWD, path);
    // 0111 covers the execute bits of owner, group and others, and one set bit is enough to
    // refuse: 0744 & 0111 is 0100, while 0644 & 0111 is 0. A path whose status cannot be read is
    // refused too.
    if (!status || !S_ISREG(status->mode) || (status->mode & 0111) != 0) return false;
    const auto name = ov_base::paths::last_component(path);
    const auto dot = name.rfind('.');
    // Only the part after the last dot counts, in any letter case: "Tool.DESKTOP" is refused,
    // while "tool.desktop.txt" and a name without a dot pass.
    return dot == std::string_view::npos || lower(name.substr(dot + 1)) != "desktop";
}

// A folder itself, not a link that could lead the file manager elsewhere.
bool photo_library_folder(const std::string& path) {
    if (!path.starts_with('/')) return false;
    auto status = platform::fs::status_at(AT_FDCWD, path);
    return status && S_ISDIR(status->mode);
}

}  // namespace

// The tables of one call, each read at most once.
class OrvaneDesktop::Localizer {
public:
    explicit Localizer(const pd::DesktopSettings& settings) : settings_(settings) {}

    // The key's text in the language's folder; none when there is no such folder.
    std::optional<std::string> in_language(std::string_view key, std::string_view code) {
        const auto folder = pd::language_folder(settings_.resources, code);
        if (!folder) return std::nullopt;
        // Keyed by folder, so two codes that lead to the same folder share one table. The slot
        // exists before the file is read: if reading fails, the empty table stays and the read is
        // not tried again.
        auto [slot, fresh] = tables_.try_emplace(*folder);
        if (fresh) {
            auto table = pd::read_strings(*folder + "/Localizable.strings");
            if (table) slot->second = std::move(*table);
        }
        const auto found = slot->second.find(key);
        return found != slot->second.end() ? found->second : std::string(key);
    }
    // In the process's own language, else the English of the resources, else the key.
    std::string in_process_language(std::string_view key) {
        // English is reached only when the process language has no folder. A folder that lacks the
        // key already yields the key itself, which ends the search.
        for (const std::string& code : {settings_.process_language, std::string("en")})
            if (auto found = in_language(key, code)) return *found;
        return std::string(key);
    }
    std::string text(std::string_view key, const pc::Map& arguments) {
        if (const auto* code = text_argument(arguments))
            if (auto found = in_language(key, *code)) return *found;
        return in_process_language(key);
    }

private:
    static const std::string* text_argument(const pc::Map& arguments) { return ov_native::text(arguments, "uiLanguage"); }
    const pd::DesktopSettings& settings_;
    std::map<std::string, pd::StringsTable> tables_;
};

// services() calls shared_from_this(), which needs an owning shared_ptr, so instances are to be
// made here.
std::shared_ptr<OrvaneDesktop> OrvaneDesktop::create(std::shared_ptr<pd::Desktop> desktop, std::string home) {
    return std::shared_ptr<OrvaneDesktop>(new OrvaneDesktop(std::move(desktop), std::move(home)));
}

OrvaneDesktop::OrvaneDesktop(std::shared_ptr<pd::Desktop> desktop, std::string home)
    : desktop_(std::move(desktop)), home_(ov_base::paths::standardize(home)) {}

std::string OrvaneDesktop::ui_text(std::string_view key, const pc::Map& arguments) const {
    Localizer texts(desktop_->settings());
    return texts.text(key, arguments);
}

void OrvaneDesktop::update_menu_language(const pc::Map& arguments) {
    pd::Menu* menu = desktop_->main_menu();
    if (menu == nullptr) return;
    // The English table supplies the keys that retitle compares with the menu titles; without it
    // no item could be recognised, so the menu stays unchanged.
    const auto english = pd::read_strings(desktop_->settings().resources + "/en.lproj/Localizable.strings");
    if (!english) return;
    Localizer texts(desktop_->settings());
    retitle(*menu, *english, texts, arguments);
}

// Walks the menu tree, finds an item's key by its title and keeps it under the item's id. Keeping
// it matters because a new title hides the key: an item "Help" matches the key "Help" and becomes
// "Hilfe", and at the next language change only its id still leads to the key.
void OrvaneDesktop::retitle(pd::Menu& menu, const pd::StringsTable& english, Localizer& texts,
                            const pc::Map& arguments) {
    for (std::size_t i = 0; i < menu.count(); ++i) {
        const std::uint64_t item = menu.item_id(i);
        auto known = menu_language_keys_.find(item);
        if (known == menu_language_keys_.end()) {
            const std::string title = menu.item_title(i);
            // A title may be the key itself or its text in the process language. The first match
            // in table order wins; an item without a match keeps its title and is tried again on
            // the next call.
            for (const auto& [key, unused] : english)
                if (key == title || texts.in_process_language(key) == title) {
                    known = menu_language_keys_.emplace(item, key).first;
                    break;
                }
        }
        pd::Menu* submenu = menu.submenu(i);
        if (known != menu_language_keys_.end()) {
            const std::string title = texts.text(known->second, arguments);
            menu.set_item_title(i, title);
            if (submenu != nullptr) submenu->set_title(title);
        }
        if (submenu != nullptr) retitle(*submenu, english, texts, arguments);
    }
}

DesktopServices OrvaneDesktop::services() {
    DesktopServices slots;
    auto self = shared_from_this();
    slots.set_ui_language = [self](const pc::Map& arguments, pc::Responder result) {
        self->update_menu_language(arguments);
        result.success(pc::Map{{"updated", true}});
    };
    slots.open_url = [self](const pc::Map& arguments, pc::Responder result) {
        const auto* given = text(arguments, "url");
        const auto url = given ? pd::web_url(*given) : std::nullopt;
        if (!url) return result.error("invalid_url", "A valid web URL is required");
        result.success(opened(self->desktop_->open(*url)));
    };
    slots.preview = [self](const pc::Map& arguments, pc::Responder result) {
        const std::string path = *text(arguments, "path");  // checked by the channel
        // The desktop is asked only if the document check passes; a refused document and a failed
        // open both answer "opened": false.
        result.success(opened(openable_document(path) && self->desktop_->open(pd::file_url(path))));
    };
    slots.reveal = [self](const pc::Map& arguments, pc::Responder result) {
        // handle() refuses preview and reveal without a text path, so the pointer is not null for
        // calls through the channel.
        self->desktop_->reveal(*text(arguments, "path"));
        result.success(opened(true));
    };
    // The desktop's settings program has no panes to name here: every
    // section opens the program.
    slots.open_settings = [self](const pc::Map&, pc::Responder result) {
        result.success(opened(self->desktop_->open_settings()));
    };
    // The photo library is a folder: the file manager shows it, its
    // "Recently Deleted" folder among the rest.
    slots.open_photos = [self](const pc::Map&, pc::Responder result) {
        const auto library = platform::photos::shared_library();
        // Evaluated in order: the folder is examined only if the library has one, and opened only
        // if the check passes. The hint is sent in either case.
        const bool shown = library->has_folder() && photo_library_folder(library->folder()) &&
                           self->desktop_->open(pd::file_url(library->folder()));
        result.success(pc::Map{{"opened", shown}, {"message", std::string(photos_hint)}});
    };
    slots.open_trash = [self](const pc::Map&, pc::Responder result) {
        result.success(opened(self->desktop_->open(pd::file_url(ov_base::paths::join(self->home_, ".Trash")))));
    };
    // Builds both panel slots. The prompt is looked up at call time, so it follows that call's
    // "uiLanguage". The slot keeps prompt_key as a view, so it must refer to lasting text, such as
    // the literals below.
    auto choose = [self](pd::Panel panel, std::string_view prompt_key) {
        return [self, panel, prompt_key](const pc::Map& arguments, pc::Responder result) {
            self->desktop_->choose(panel, self->ui_text(prompt_key, arguments),
                                   [result](std::optional<std::string> path) {
                                       if (!path) return result.success();
                                       result.success(pc::Map{{"path", std::move(*path)}});
                                   });
        };
    };
    slots.choose_folder = choose(pd::Panel::folder, "Use folder");
    slots.choose_file = choose(pd::Panel::video, "Choose video");

    slots.clear_temporary_files = [](OVMacEngine& engine, const pc::Map&) -> Result<nlohmann::json> {
        const auto removed = pd::clear_previews(photo_preview_folder(engine));
        if (!removed) {
            if (removed.error().linked_folder)
                return std::unexpected(OVError{"App preview directory is a symbolic link; no files removed"});
            return std::unexpected(SystemError{removed.error().operation, removed.error().code, nullptr});
        }
        return nlohmann::json{{"removed", *removed}, {"scope", preview_scope}};
    };
    slots.installed_apps = [self](OVMacEngine&, const pc::Map&) -> Result<nlohmann::json> {
        auto roots = self->desktop_->settings().application_roots;
        if (roots.empty()) roots = {"/Applications", ov_base::paths::join(self->home_, "Applications")};
        auto apps = nlohmann::json::array();
        for (auto& bundle : pd::installed_bundles(roots)) {
            std::string title(ov_base::paths::last_component(bundle.path));
            // Relies on the path ending in ".app": "Notes.app" has 9 characters and is cut to 5,
            // "Notes". This title is used only for a bundle without a display name, just as the
            // path replaces a missing identifier.
            title.resize(title.size() - 4);  // ".app"
            apps.push_back({{"id", bundle.identifier.value_or(bundle.path)},
                            {"title", bundle.display_name.value_or(title)},
                            {"path", bundle.path},
                            {"action", "guide"},
                            {"reason", "Use the app's uninstaller when available. Shared settings, extensions and "
                                       "support data require separate review."}});
        }
        return nlohmann::json{{"apps", std::move(apps)}};
    };
    // Adds desktop facts to the engine's storage figures once measuring has succeeded.
    // "ffmpegAvailable" tells that a status could be read at the path under the resources, not
    // that the program runs.
    slots.system_info = [self](OVMacEngine& engine, const pc::Map& arguments) -> Result<nlohmann::json> {
        const auto* path = text(arguments, "path");
        auto info = engine.measure_storage(path ? std::optional<std::string>(*path) : std::nullopt);
        if (!info) return std::unexpected(std::move(info.error()));
        (*info)["platform"] = "macos";
        (*info)["deviceName"] = self->desktop_->device_name();
        (*info)["permission"] = "limited";
        (*info)["permissionNote"] = "Access is checked per folder; Full Disk Access is not inferred from one successful read.";
        (*info)["ffmpegAvailable"] = static_cast<bool>(
            platform::fs::status_following(AT_FDCWD, self->desktop_->settings().resources + "/ffmpeg/ffmpeg"));
        return std::move(*info);
    };
    return slots;
}

DesktopServices desktop_services(std::shared_ptr<pd::Desktop> desktop, const std::string& home) {
    return OrvaneDesktop::create(std::move(desktop), home)->services();
}

}  // namespace ov_native
