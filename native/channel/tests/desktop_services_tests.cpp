// The desktop methods over a stand-in desktop: links and files go to a
// logging opener script, the menu is a plain tree, panels answer at once.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ov_native/desktop_services.hpp"
#include "ov_native/engine.hpp"
#include "platform/channel/value_json.hpp"
#include "platform/photos/testing.hpp"
#include "platform/secrets/secrets.hpp"
#include "test_support/temp_dir.hpp"

namespace pc = platform::channel;
namespace pd = platform::desktop;
namespace stdfs = std::filesystem;
using pc::Reply;
using pc::Value;

namespace {

// A menu tree held in memory. Each item owns its submenu, and a null submenu marks a plain item,
// so the pointers submenu() hands out are valid only while the item lives.
struct TreeMenu final : pd::Menu {
    struct Item {
        std::uint64_t id;
        std::string title;
        std::unique_ptr<TreeMenu> submenu;
    };
    std::string title;
    std::vector<Item> items;

    TreeMenu& add(const std::string& item_title, bool with_submenu = false) {
        // The counter is static, so ids are unique across every tree and submenu in the process.
        // Renaming an item leaves its id alone, which makes the id the steady way to know an item.
        static std::uint64_t next = 1;
        items.push_back({next++, item_title, with_submenu ? std::make_unique<TreeMenu>() : nullptr});
        if (items.back().submenu) items.back().submenu->title = item_title;
        // With a submenu the chain goes one level down, without one it stays put: add("File",
        // true).add("Quit tarnwell").add("Not translated") places both later items under File. The
        // submenu lives on the heap, so the returned reference survives the vector growing.
        return with_submenu ? *items.back().submenu : *this;
    }
    std::size_t count() const override { return items.size(); }
    std::uint64_t item_id(std::size_t i) const override { return items.at(i).id; }
    std::string item_title(std::size_t i) const override { return items.at(i).title; }
    void set_item_title(std::size_t i, const std::string& t) override { items.at(i).title = t; }
    pd::Menu* submenu(std::size_t i) override { return items.at(i).submenu.get(); }
    void set_title(const std::string& t) override { title = t; }
    // Every title, depth first, submenus' own titles in brackets.
    std::string titles() const {
        std::string out;
        for (const auto& item : items) {
            out += item.title + ";";
            if (item.submenu) out += "[" + item.submenu->title + ":" + item.submenu->titles() + "]";
        }
        return out;
    }
};

struct FakeDesktop final : pd::Desktop {
    // opener is declared before settings_ and so is built first, while s still holds its values.
    // Swapping the two members would build opener from a moved-from object.
    explicit FakeDesktop(pd::DesktopSettings s) : opener(s), settings_(std::move(s)) {}
    const pd::DesktopSettings& settings() const override { return settings_; }
    bool open(const std::string& url) override { return opener.open(url); }
    void reveal(const std::string& path) override { revealed.push_back(path); }
    bool open_settings() override { return opener.open_settings(); }
    // Notes the prompt and the panel kind, then calls done before returning, with whatever choice
    // holds at that moment. An empty choice plays the part of a panel closed without picking.
    void choose(pd::Panel panel, const std::string& prompt, pd::PanelDone done) override {
        prompts.push_back(prompt);
        panels.push_back(panel);
        done(choice);
    }
    pd::Menu* main_menu() override { return menu.get(); }
    std::string device_name() const override { return "workstation"; }

    pd::LinuxDesktop opener;
    pd::DesktopSettings settings_;
    std::unique_ptr<TreeMenu> menu;
    std::vector<std::string> revealed, prompts;
    std::vector<pd::Panel> panels;
    std::optional<std::string> choice;
};

class Desktop : public ::testing::Test {
protected:
    test_support::TempDir dir_{"tarnwell-desktop"};  // first made, last gone

    void SetUp() override {
        root = dir_.path();
        home = root + "/home";
        stdfs::create_directories(home + "/.Trash");
        pd::DesktopSettings settings;
        settings.resources = root + "/Resources";
        settings.application_roots = {root + "/Applications", home + "/Applications"};
        settings.opener = root + "/xdg-open";
        // The only folder listed for programs, and it starts out empty, so openSettings answers
        // false until a test puts a program here.
        settings.program_folders = {root + "/bin"};
        stdfs::create_directories(root + "/bin");
        settings.process_language = "en";
        // The opener appends each argument on a line of its own to one log, so argv() shows all
        // that was opened since the test began, not only the last call. The chmod is needed
        // because a script without the execute bit cannot be started.
        std::ofstream(settings.opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " << root
                                       << "/argv\n";
        ::chmod(settings.opener.c_str(), 0755);
        // The tables have gaps that the tests count on: only German has "Choose video", Chinese
        // lacks "Quit tarnwell" and "Use folder", and no table has "Not translated". Filling a gap
        // changes which fallback a test reaches.
        table("en", "\"File\" = \"File\";\n\"Quit tarnwell\" = \"Quit tarnwell\";\n\"Edit\" = \"Edit\";\n"
                    "\"Use folder\" = \"Use folder\";\n");
        table("de", "\"File\" = \"Ablage\";\n\"Quit tarnwell\" = \"tarnwell beenden\";\n\"Edit\" = \"Bearbeiten\";\n"
                    "\"Use folder\" = \"Ordner verwenden\";\n\"Choose video\" = \"Video wählen\";\n");
        table("zh-Hans", "\"File\" = \"文件\";\n\"Edit\" = \"编辑\";\n");
        desktop = std::make_shared<FakeDesktop>(settings);
        desktop->menu = std::make_unique<TreeMenu>();
        desktop->menu->add("File", true).add("Quit tarnwell").add("Not translated");
        desktop->menu->add("Edit", true);
        engine = std::make_unique<ov_native::OVMacEngine>(home);
        messenger.set_through_codec(true);
    }
    void TearDown() override {
        native.reset();
        queue.run_pending();
    }

    void table(const std::string& code, const std::string& text) {
        stdfs::create_directories(root + "/Resources/" + code + ".lproj");
        std::ofstream(root + "/Resources/" + code + ".lproj/Localizable.strings") << text;
    }
    // With no log file the stream fails to open, nothing is copied and the result is an empty
    // string. Comparing argv() with "" therefore means the opener has not run.
    std::string argv() const {
        std::ifstream in(root + "/argv");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The service is built on the first call, so a test can still change the desktop or the files
    // before that. The queue is pumped until the callback fills the reply; if it never does, the
    // check fails and a placeholder error is returned.
    Reply call(const std::string& method, pc::Map arguments = {}) {
        if (!native) {
            ov_native::NativeOptions options;
            options.home = home;
            options.secrets = std::make_shared<platform::secrets::MemorySecretStore>();
            options.desktop = ov_native::desktop_services(desktop, home);
            native = ov_native::OrvaneNative::create(messenger.native(), std::move(options));
        }
        auto reply = std::make_shared<std::optional<Reply>>();
        ui.invoke(method, Value(std::move(arguments)), [reply](Reply r) { *reply = std::move(r); });
        EXPECT_TRUE(queue.run_until([&] { return reply->has_value(); })) << method;
        return reply->value_or(Reply::error("no reply"));
    }
    // A reply as JSON; an error as {"error": code, "message": text}.
    static nlohmann::json json_of(const Reply& reply) {
        if (const auto* e = reply.error()) return {{"error", e->code}, {"message", e->message.value_or("")}};
        if (!reply.result()) return "not implemented";
        return pc::to_json(*reply.result()).value_or(nullptr);
    }
    static Reply json_reply(const nlohmann::json& json) { return Reply::success(pc::from_json(json)); }

    std::string root, home;
    std::shared_ptr<FakeDesktop> desktop;
    std::unique_ptr<ov_native::OVMacEngine> engine;  // for the expected storage figures
    pc::PumpedQueue queue;
    pc::Messenger messenger{queue};
    pc::MethodChannel ui{messenger.ui(), "orvane/native"};
    std::shared_ptr<ov_native::OrvaneNative> native;
};

TEST_F(Desktop, OpensOnlyWebLinks) {
    EXPECT_EQ(call("openURL", {{"url", "HTTPS://x"}}), json_reply({{"opened", true}}));
    EXPECT_EQ(argv(), "https://x\n");
    const Reply refused = Reply::error("invalid_url", "A valid web URL is required");
    for (const char* url : {"mailto:a@example.com", "file:///etc/hosts", "https://", "http:///x"})
        EXPECT_EQ(call("openURL", {{"url", url}}), refused) << url;
    EXPECT_EQ(call("openURL", {{"url", 3}}), refused);
    EXPECT_EQ(call("openURL"), refused);
    EXPECT_EQ(argv(), "https://x\n");
}

TEST_F(Desktop, PreviewOpensOnlyPlainDocuments) {
    const std::string photo = root + "/photo one.jpg";
    std::ofstream(photo) << "jpeg";
    // Each path is refused on different grounds: script is executable, launcher ends in .Desktop
    // with a capital, link is a symlink to a file that is itself accepted, root is a folder and
    // the last path is relative. A refusal is opened false, not an error.
    const std::string script = root + "/run.sh", launcher = root + "/evil.Desktop", link = root + "/link.jpg";
    std::ofstream(script) << "#!/bin/sh\n";
    ::chmod(script.c_str(), 0755);
    std::ofstream(launcher) << "[Desktop Entry]\nExec=sh\n";
    stdfs::create_symlink(photo, link);
    for (const std::string& refused : {script, launcher, link, root, std::string("relative.jpg")})
        EXPECT_EQ(call("preview", {{"path", refused}}), json_reply({{"opened", false}})) << refused;
    EXPECT_EQ(argv(), "");
    EXPECT_EQ(call("preview", {{"path", photo}}), json_reply({{"opened", true}}));
    // The path goes out as a file URL with the space written as %20. The expected text uses root
    // unescaped, so it relies on a temp path with no character that needs encoding.
    EXPECT_EQ(argv(), "file://" + root + "/photo%20one.jpg\n");
}

TEST_F(Desktop, TrashSettingsPhotosAndReveal) {
    EXPECT_EQ(call("openTrash"), json_reply({{"opened", true}}));
    EXPECT_EQ(argv(), "file://" + home + "/.Trash\n");
    for (const char* section : {"storage", "privacy", "folders", "other"})
        EXPECT_EQ(call("openSettings", {{"section", section}}), json_reply({{"opened", false}}));
    EXPECT_EQ(json_of(call("openPhotos")),
              nlohmann::json({{"opened", false},
                          {"message", "Open Apple Photos \u2192 Recently Deleted, review the items, then permanently "
                                      "delete them to reclaim storage."}}));
    EXPECT_EQ(call("reveal", {{"path", "/a/b"}}), json_reply({{"opened", true}}));
    EXPECT_EQ(desktop->revealed, std::vector<std::string>{"/a/b"});
}

// What the machine has opens: the desktop's settings program for every
// section, and the photo library's folder in the file manager.
TEST_F(Desktop, SettingsAndPhotosOpenWhatTheMachineHas) {
    const std::string program = root + "/bin/gnome-control-center";
    // The script logs its argument count, so "settings 0" means the program was started without
    // arguments, whichever section was asked for. It writes to the same log as the opener.
    std::ofstream(program) << "#!/bin/sh\necho settings \"$#\" >> " << root << "/argv\n";
    ::chmod(program.c_str(), 0755);
    for (const char* section : {"storage", "privacy", "folders", "other"})
        EXPECT_EQ(call("openSettings", {{"section", section}}), json_reply({{"opened", true}})) << section;
    EXPECT_EQ(call("openSettings"), json_reply({{"opened", true}}));
    EXPECT_EQ(argv(), "settings 0\nsettings 0\nsettings 0\nsettings 0\nsettings 0\n");

    const nlohmann::json hint = std::string(ov_native::photos_hint);
    platform::photos::testing::LibraryFolder library;
    library.write_index({});
    // The shared library is global to the process, so the guard clears it however the test ends.
    // It is declared after library and thus runs first, before the folder behind the shared
    // library is destroyed.
    struct Reset {
        ~Reset() { platform::photos::set_shared_library(nullptr); }
    } reset;
    platform::photos::set_shared_library(library.open());
    EXPECT_EQ(json_of(call("openPhotos")), nlohmann::json({{"opened", true}, {"message", hint}}));
    EXPECT_TRUE(argv().ends_with("settings 0\n" + pd::file_url(library.path()) + "\n")) << argv();
    platform::photos::set_shared_library(platform::photos::Library::without_folder());
    EXPECT_EQ(json_of(call("openPhotos")), nlohmann::json({{"opened", false}, {"message", hint}}));
}

TEST_F(Desktop, PanelsArePromptedInTheCallsLanguage) {
    desktop->choice = root;
    EXPECT_EQ(call("chooseFolder", {{"uiLanguage", "de"}}), json_reply({{"path", root}}));
    // No choice gives a successful reply with a null value, not an error. The last call names no
    // language and so gets its prompt from the process language, "en".
    desktop->choice.reset();
    EXPECT_EQ(call("chooseFile", {{"uiLanguage", "de"}, {"kind", "video"}}), Reply::success(Value()));
    EXPECT_EQ(call("chooseFolder"), Reply::success(Value()));
    EXPECT_EQ(desktop->prompts, (std::vector<std::string>{"Ordner verwenden", "Video wählen", "Use folder"}));
    EXPECT_EQ(desktop->panels, (std::vector<pd::Panel>{pd::Panel::folder, pd::Panel::video, pd::Panel::folder}));
}

TEST_F(Desktop, TheMenuFollowsTheLanguage) {
    const std::string english = "File;[File:Quit tarnwell;Not translated;]Edit;[Edit:]";
    const Reply updated = json_reply({{"updated", true}});
    // zh-CN is served by the zh-Hans table. That table has no entry for "Quit tarnwell", so the
    // item keeps its English title among translated ones.
    EXPECT_EQ(call("setUILanguage", {{"uiLanguage", "zh-CN"}}), updated);
    EXPECT_EQ(desktop->menu->titles(), "文件;[文件:Quit tarnwell;Not translated;]编辑;[编辑:]");
    EXPECT_EQ(call("setUILanguage", {{"uiLanguage", "de"}}), updated);
    EXPECT_EQ(desktop->menu->titles(), "Ablage;[Ablage:tarnwell beenden;Not translated;]Bearbeiten;[Bearbeiten:]");
    // "Ablage" matches no English key any more: the item remembers its own.
    EXPECT_EQ(call("setUILanguage", {{"uiLanguage", "en"}}), updated);
    EXPECT_EQ(desktop->menu->titles(), english);

    // Without a language, or with one the resources lack, the process's own.
    call("setUILanguage", {{"uiLanguage", "de"}});
    EXPECT_EQ(call("setUILanguage", {{"uiLanguage", "xx"}}), updated);
    EXPECT_EQ(desktop->menu->titles(), english);
    call("setUILanguage", {{"uiLanguage", "de"}});
    EXPECT_EQ(call("setUILanguage"), updated);
    EXPECT_EQ(desktop->menu->titles(), english);

    // A broken English table leaves every title as it is.
    call("setUILanguage", {{"uiLanguage", "de"}});
    const std::string german = desktop->menu->titles();
    // The table is cut short after it has already been used, so the German titles stay only if the
    // file is read again for this call.
    table("en", "\"File\" = ");
    EXPECT_EQ(call("setUILanguage", {{"uiLanguage", "en"}}), updated);
    EXPECT_EQ(desktop->menu->titles(), german);
    desktop->menu.reset();
    EXPECT_EQ(call("setUILanguage", {{"uiLanguage", "en"}}), updated);
}

TEST_F(Desktop, UiTextFallsBackToTheKey) {
    auto texts = ov_native::OrvaneDesktop::create(desktop, home);
    EXPECT_EQ(texts->ui_text("Choose video", {{"uiLanguage", "de"}}), "Video wählen");
    EXPECT_EQ(texts->ui_text("Choose video", {{"uiLanguage", "zh-CN"}}), "Choose video");
    // Joined to the resources folder as it stands, this name would lead to the German table. The
    // English answer shows that it is not followed as a path.
    EXPECT_EQ(texts->ui_text("Use folder", {{"uiLanguage", "../Resources/de"}}), "Use folder");
    // Changed after texts was created and still obeyed, so the process language is looked up per
    // call. A language that is not a string, like 7, counts as none given.
    desktop->settings_.process_language = "de";
    EXPECT_EQ(texts->ui_text("Use folder", {{"uiLanguage", 7}}), "Ordner verwenden");
}

TEST_F(Desktop, ClearsThePreviewsBesideTheHistory) {
    const std::string previews = home + "/Library/Application Support/Orvane/PhotoPreviews";
    const nlohmann::json scope = "App-owned photo previews only; originals, compressed outputs, archives and history retained";
    EXPECT_EQ(json_of(call("clearTemporaryFiles")), (nlohmann::json{{"removed", 0}, {"scope", scope}}));
    stdfs::create_directories(previews);
    // Only names ending in lower-case .jpg count: A.jpg and B.jpg go, C.JPG and D.jpeg do not,
    // hence 2.
    for (const char* name : {"A.jpg", "B.jpg", "C.JPG", "D.jpeg"}) std::ofstream(previews + "/" + name) << "x";
    EXPECT_EQ(json_of(call("clearTemporaryFiles")), (nlohmann::json{{"removed", 2}, {"scope", scope}}));

    stdfs::remove_all(previews);
    stdfs::create_directories(root + "/elsewhere");
    std::ofstream(root + "/elsewhere/E.jpg") << "x";
    // The previews path is now a link to a folder elsewhere. The call must refuse before it
    // removes anything, which E.jpg still being there confirms.
    stdfs::create_directory_symlink(root + "/elsewhere", previews);
    EXPECT_EQ(json_of(call("clearTemporaryFiles")),
              (nlohmann::json{{"error", "native_error"}, {"message", "App preview directory is a symbolic link; no files removed"}}));
    EXPECT_TRUE(stdfs::exists(root + "/elsewhere/E.jpg"));
}

TEST_F(Desktop, InstalledAppsFromBothRoots) {
    const std::string apps = root + "/Applications";
    stdfs::create_directories(apps + "/Tools/Named.app/Contents");
    std::ofstream(apps + "/Tools/Named.app/Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.named</string>"
           "<key>CFBundleDisplayName</key><string>Named App</string></dict></plist>";
    // Must not be listed: a bundle inside another bundle, a hidden one and one whose ending is in
    // capitals. Tools, an ordinary folder, is searched, which is how Named.app is found one level
    // down.
    stdfs::create_directories(apps + "/Tools/Named.app/Contents/Library/Inner.app");
    stdfs::create_directories(apps + "/.Secret.app");
    stdfs::create_directories(apps + "/LOUD.APP");
    stdfs::create_directories(home + "/Applications/Bare.app");
    const std::string reason =
        "Use the app's uninstaller when available. Shared settings, extensions and support data require separate review.";
    // Bare.app has no Info.plist, so its path serves as the id and its folder name without the
    // ending as the title. The list is compared in order, and Named App before Bare shows that it
    // is not sorted by title.
    EXPECT_EQ(json_of(call("installedApps")),
              (nlohmann::json{{"apps",
                               {{{"id", "com.named"},
                                 {"title", "Named App"},
                                 {"path", apps + "/Tools/Named.app"},
                                 {"action", "guide"},
                                 {"reason", reason}},
                                {{"id", home + "/Applications/Bare.app"},
                                 {"title", "Bare"},
                                 {"path", home + "/Applications/Bare.app"},
                                 {"action", "guide"},
                                 {"reason", reason}}}}}));
}

TEST_F(Desktop, SystemInfoKeepsTheStorageFigures) {
    const auto storage = engine->measure_storage(std::nullopt).value();
    auto info = json_of(call("systemInfo"));
    EXPECT_EQ(info["platform"], "macos");
    EXPECT_EQ(info["deviceName"], "workstation");
    EXPECT_EQ(info["permission"], "limited");
    EXPECT_EQ(info["permissionNote"],
              "Access is checked per folder; Full Disk Access is not inferred from one successful read.");
    EXPECT_EQ(info["ffmpegAvailable"], false);
    // Free space moves with everything else on the machine.
    for (const auto& [key, value] : storage.items()) {
        if (key != "freeBytes") {
            EXPECT_EQ(info[key], value) << key;
        }
    }
    EXPECT_TRUE(info["freeBytes"].is_number()) << info["freeBytes"];
    // The five extra keys are platform, deviceName, permission, permissionNote and
    // ffmpegAvailable. Comparing sizes catches a key that is added or lost.
    EXPECT_EQ(info.size(), storage.size() + 5);

    stdfs::create_directories(root + "/Resources/ffmpeg");
    // An empty file without the execute bit is enough to report ffmpeg as available. The answer
    // changes between two calls on one service, so it is not kept from the first.
    std::ofstream(root + "/Resources/ffmpeg/ffmpeg") << "";
    stdfs::create_directories(root + "/chosen");
    info = json_of(call("systemInfo", {{"path", root + "/chosen"}}));
    EXPECT_EQ(info["ffmpegAvailable"], true);
    EXPECT_EQ(info["volumePath"], root + "/chosen");
}

}  // namespace
