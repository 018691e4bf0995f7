/*
 * Checks a scan for caches, backups, models, logs and startup entries by building a throwaway home
 * on disk and comparing what is reported with written-out expectations. A test writes its files
 * first, then calls scan_known_locations with a job name and either a set of allowed roots or
 * nullopt for the whole home. Reported items are read back by path, and summary() cuts them down
 * to four texts that compare as one map. Owners and tool plans stay behind in the engine's
 * scan_state, where plans are looked up by the id of the reported item. The search for installed
 * applications is also tested directly.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <plist/plist.h>

#include "applications.hpp"
#include "scanner_fixture.hpp"

namespace {

using namespace ov_native;
using ov_native::testing::ScanFixture;
using ov_native::testing::write_file;
namespace stdfs = std::filesystem;

// Sixty-four lower-case hex digits, the form of prefix the Homebrew rule strips from a download's
// name. The parentheses matter: with braces the two values would be read as a list of characters
// and give a string of length two.
const std::string kHash(64, 'a');

// The extra text is pasted unescaped after the identifier, so it has to be well-formed key and
// value elements that belong inside the dict.
std::string info_plist(const std::string& identifier, const std::string& extra = {}) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier + "</string>" + extra + "</dict></plist>\n";
}

// The bundle may carry folders of its own, as in "Utilities/Named.app". Info.plist is the single
// file written, which is enough for a bundle to be found and identified.
void install(const ScanFixture& f, const std::string& bundle, const std::string& identifier,
             const std::string& extra = {}) {
    write_file(f.dir / ("Applications/" + bundle + "/Contents/Info.plist"), info_plist(identifier, extra));
}

// The stream operator lets GoogleTest print a readable row when two summaries differ, and the
// defaulted comparison covers the four texts.
struct Expected {
    std::string title, category, tier, action;
    friend bool operator==(const Expected&, const Expected&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Expected& e) {
        return out << e.title << " | " << e.category << " | " << e.tier << " | " << e.action;
    }
};

// The last item of each path below the home folder, keyed by its relative path.
std::map<std::string, Expected> summary(const ScanFixture& f) {
    std::map<std::string, Expected> out;
    // The extra one skips the slash after the home folder, so "<home>/.npm/_cacache" is keyed as
    // ".npm/_cacache". An item for the home folder itself would make substr throw, which fails the
    // test.
    for (const auto& [path, item] : f.by_path())
        out[path.substr(f.home.size() + 1)] = {item["title"], item["category"], item["tier"], item["action"]};
    return out;
}

// Gives each rule something to find in one shared home, along with near misses that must stay out.
// The application stages run too, so some folders show up once for their own rule and again as a
// parent.
TEST(ScanKnownLocations, EveryRowAndItsOwnRuleOverAWholeHome) {
    ScanFixture f;
    const std::string& h = f.home;
    // The module cache is reported as a whole, while an ordinary project folder is opened and its
    // Logs folder reported under the title "App-abc: Logs".
    write_file(h + "/Library/Developer/Xcode/DerivedData/ModuleCache.noindex/m", "m");
    write_file(h + "/Library/Developer/Xcode/DerivedData/App-abc/Logs/build.log", "l");
    // Two dated folders still give a single "Xcode archives" row, and that row is a guide, not
    // something to move to the Trash.
    write_file(h + "/Library/Developer/Xcode/Archives/2024-01-01/App.xcarchive/Info.plist", "a");
    write_file(h + "/Library/Developer/Xcode/Archives/2024-02-01/App.xcarchive/Info.plist", "a");
    write_file(h + "/Library/Developer/CoreSimulator/Devices/ABC/data", "d");
    // A download is listed when its name starts with 64 lower-case hex digits and "--", and the
    // title keeps what follows: "wget-1.24.tar.gz". The upper-case prefix and notes.txt do not
    // match and must not appear as downloads.
    write_file(h + "/Library/Caches/Homebrew/downloads/" + kHash + "--wget-1.24.tar.gz", "w");
    write_file(h + "/Library/Caches/Homebrew/downloads/" + std::string(64, 'A') + "--upper.tar.gz", "u");
    write_file(h + "/Library/Caches/Homebrew/downloads/notes.txt", "n");
    write_file(h + "/.gradle/caches/modules/m", "g");
    write_file(h + "/.npm/_cacache/index", "n");
    write_file(h + "/.pub-cache/hosted/p", "p");
    write_file(h + "/Library/Caches/uv/wheels/w", "u");
    write_file(h + "/Library/Caches/CocoaPods/Pods/p", "c");
    write_file(h + "/Library/Caches/pip/http/p", "p");
    write_file(h + "/Library/Caches/org.swift.swiftpm/repositories/r", "s");
    // Backups are listed one row per device folder, so that a single device's backup can be chosen
    // without touching the other.
    write_file(h + "/Library/Application Support/MobileSync/Backup/device-1/Manifest.db", "1");
    write_file(h + "/Library/Application Support/MobileSync/Backup/device-2/Manifest.db", "2");
    // A model is named by its path below manifests, such as "registry/library/phi/mini", and the
    // dot file beside it is skipped. The blobs folder gets one row of its own because the layers
    // are shared between models; the models are therefore guides.
    write_file(h + "/.ollama/models/manifests/registry/library/llama3/latest", "m");
    write_file(h + "/.ollama/models/manifests/registry/library/phi/.hidden", "h");
    write_file(h + "/.ollama/models/manifests/registry/library/phi/mini", "m");
    write_file(h + "/.ollama/models/blobs/sha256-1", "b");
    write_file(h + "/.cache/huggingface/hub/models--bert/config.json", "c");
    write_file(h + "/Library/Containers/com.docker.docker/Data/vms/0/disk", "d");
    write_file(h + "/Library/Caches/Adobe/Premiere/cache", "a");
    write_file(h + "/Library/Application Support/Blackmagic Design/DaVinci Resolve/db", "r");
    // Logs are reported by their first level: today.log is covered by its folder "App", while
    // system.log, lying directly in Logs, is an item itself.
    write_file(h + "/Library/Logs/App/today.log", "l");
    write_file(h + "/Library/Logs/system.log", "l");

    // Passing nullopt sets no allowed roots, which is what lets the stages that judge other caches
    // and application support run after the known rows.
    ASSERT_TRUE(f.engine.scan_known_locations("job", std::nullopt).has_value());
    const auto found = summary(f);
    const std::map<std::string, Expected> expected{
        {"Library/Developer/Xcode/DerivedData/ModuleCache.noindex",
         {"Xcode module cache", "Developer", "recommended", "trash"}},
        {"Library/Developer/Xcode/DerivedData/App-abc/Logs", {"App-abc: Logs", "Developer", "recommended", "trash"}},
        {"Library/Developer/Xcode/Archives", {"Xcode archives", "Developer", "review", "guide"}},
        {"Library/Developer/CoreSimulator/Devices", {"Simulator device data", "Developer", "review", "guide"}},
        {"Library/Caches/Homebrew/downloads/" + kHash + "--wget-1.24.tar.gz",
         {"Homebrew download: wget-1.24.tar.gz", "Developer", "recommended", "trash"}},
        {".gradle/caches", {"Gradle dependency cache", "Developer", "recommended", "trash"}},
        {".npm/_cacache", {"npm package cache", "Developer", "recommended", "trash"}},
        {".pub-cache", {"Dart and Flutter packages", "Developer", "review", "guide"}},
        {"Library/Caches/uv", {"uv package cache", "Developer", "recommended", "trash"}},
        {"Library/Caches/CocoaPods", {"CocoaPods downloads", "Developer", "recommended", "trash"}},
        {"Library/Caches/pip", {"Python package downloads", "Developer", "recommended", "trash"}},
        {"Library/Caches/org.swift.swiftpm", {"Swift package cache", "Developer", "recommended", "trash"}},
        {"Library/Application Support/MobileSync/Backup/device-1",
         {"iPhone and iPad backups: device-1", "Backups", "review", "trash"}},
        {"Library/Application Support/MobileSync/Backup/device-2",
         {"iPhone and iPad backups: device-2", "Backups", "review", "trash"}},
        {".ollama/models/manifests/registry/library/llama3/latest",
         {"Ollama model: registry/library/llama3/latest", "AI models", "review", "guide"}},
        {".ollama/models/manifests/registry/library/phi/mini",
         {"Ollama model: registry/library/phi/mini", "AI models", "review", "guide"}},
        {".ollama/models/blobs", {"Ollama shared model layers", "AI models", "review", "guide"}},
        {".cache/huggingface/hub/models--bert", {"Hugging Face models: models--bert", "AI models", "review", "trash"}},
        {"Library/Containers/com.docker.docker/Data", {"Docker storage", "Developer", "review", "guide"}},
        {"Library/Caches/Adobe", {"Adobe caches", "Creator caches", "review", "guide"}},
        {"Library/Application Support/Blackmagic Design/DaVinci Resolve",
         {"DaVinci Resolve data", "Creator caches", "review", "guide"}},
        {"Library/Logs/App", {"Application logs: App", "Logs", "review", "trash"}},
        {"Library/Logs/system.log", {"Application logs: system.log", "Logs", "review", "trash"}},
        // The application stages: Homebrew's cache holds a reviewed archive, so it is only a guide.
        {"Library/Caches/Homebrew", {"Homebrew \u2014 unverified cache", "Other caches", "review", "guide"}},
        {"Library/Application Support/MobileSync",
         {"MobileSync application support", "App leftovers", "review", "guide"}},
        {"Library/Application Support/Blackmagic Design",
         {"Blackmagic Design application support", "App leftovers", "review", "guide"}},
    };
    // Comparing whole maps catches surplus items as well as missing ones, so the two rejected
    // downloads and the hidden manifest need no checks of their own.
    EXPECT_EQ(found, expected);
    const auto& owners = f.engine.scan_state.findings;
    // Findings are keyed by id, so the Xcode ones are picked out by path. The map compared above
    // holds two DerivedData rows, which keeps this loop from passing for want of a match.
    for (const auto& [id, finding] : owners)
        if (finding.url.find("DerivedData") != std::string::npos) {
            EXPECT_EQ(finding.owner, "com.apple.dt.Xcode");
        }
}

// When a rule cannot list the parts it expects, the location is reported as one item under its
// general title. The tier is then "review", even for Homebrew and Xcode output whose listed parts
// are "recommended", because the contents were not recognised.
TEST(ScanKnownLocations, FallsBackToTheWholeLocationWhenARuleCannotList) {
    ScanFixture f;
    const std::string& h = f.home;
    write_file(h + "/Library/Caches/Homebrew/api/formula.json", "f");  // no downloads folder
    write_file(h + "/.ollama/models/blobs/sha256-1", "b");             // no manifests folder
    // The rule wants to list a folder here. A plain file at that path makes the listing fail
    // although the path exists.
    write_file(h + "/Library/Developer/Xcode/DerivedData", "a file, not a folder");
    ASSERT_TRUE(f.engine.scan_known_locations("job", TextSet{h}).has_value());
    const auto found = summary(f);
    EXPECT_EQ(found.at("Library/Caches/Homebrew"), (Expected{"Homebrew downloads", "Developer", "review", "trash"}));
    EXPECT_EQ(found.at(".ollama/models"), (Expected{"Ollama models", "AI models", "review", "guide"}));
    EXPECT_EQ(found.at("Library/Developer/Xcode/DerivedData"),
              (Expected{"Xcode build output", "Developer", "review", "trash"}));
}

// Two limits narrow the rows: the allowed roots passed to the scan and the children recorded as
// inspected in access_state. The leftover data and the agent with a missing program are there to
// show that a scan with roots reports neither.
TEST(ScanKnownLocations, AllowedRootsAndVerifiedChildrenChooseTheRows) {
    ScanFixture f;
    const std::string caches = f.home + "/Library/Caches";
    for (const char* name : {"Homebrew", "uv", "CocoaPods", "pip", "org.swift.swiftpm", "Adobe", "com.other.app"})
        write_file(caches + "/" + name + "/data", "d");
    write_file(f.home + "/.npm/_cacache/index", "n");
    write_file(f.home + "/Library/Application Support/Leftover/data", "d");
    write_file(f.home + "/Library/LaunchAgents/agent.plist",
               info_plist("x", "<key>Program</key><string>/gone</string>"));

    // Of the seven cache folders on disk just these two are recorded as inspected, so Homebrew, uv
    // and the others drop out. The root is passed with a trailing slash and must still match the
    // folders below it.
    f.engine.access_state.inspected_root_children = TextSet{caches + "/pip", caches + "/Adobe"};
    ASSERT_TRUE(f.engine.scan_known_locations("job", TextSet{caches + "/"}).has_value());
    EXPECT_EQ(summary(f), (std::map<std::string, Expected>{
                              {"Library/Caches/pip", {"Python package downloads", "Developer", "recommended", "trash"}},
                              {"Library/Caches/Adobe", {"Adobe caches", "Creator caches", "review", "guide"}},
                          }));

    // A second fixture has no recorded children, so the root alone decides. It equals the row's
    // own path, which shows that a root need not be a parent of the location.
    ScanFixture g;
    write_file(g.home + "/.npm/_cacache/index", "n");
    write_file(g.home + "/Library/Caches/com.other.app/data", "d");
    write_file(g.home + "/Library/Application Support/Leftover/data", "d");
    ASSERT_TRUE(g.engine.scan_known_locations("job", TextSet{g.home + "/.npm/_cacache"}).has_value());
    EXPECT_EQ(summary(g), (std::map<std::string, Expected>{
                              {".npm/_cacache", {"npm package cache", "Developer", "recommended", "trash"}},
                          }));
}

// With a usable program in the tools folder, a package cache is cleaned by that program instead of
// being moved to the Trash. npm is a plain executable, uv is reached through a link, and python3
// lacks the execute bit, so pip keeps the ordinary action.
TEST(ScanKnownLocations, AnInstalledToolTakesItsCacheOver) {
    ScanFixture f;
    write_file(f.home + "/.npm/_cacache/index", "n");
    write_file(f.home + "/Library/Caches/pip/http/p", "p");
    write_file(f.dir / "tools/npm", "#!/bin/sh\nexit 0\n");
    ::chmod((f.dir / "tools/npm").c_str(), 0755);
    write_file(f.dir / "tools/python3", "#!/bin/sh\nexit 0\n");  // not executable: no plan
    write_file(f.home + "/Library/Caches/uv/wheels/w", "u");
    write_file(f.dir / "tools/uv-real", "#!/bin/sh\nexit 0\n");
    ::chmod((f.dir / "tools/uv-real").c_str(), 0755);
    stdfs::create_symlink(f.dir / "tools/uv-real", f.dir / "tools/uv");  // the plan names the resolved program
    ASSERT_TRUE(f.engine
                    .scan_known_locations(
                        "job", TextSet{f.home + "/.npm", f.home + "/Library/Caches/pip", f.home + "/Library/Caches/uv"})
                    .has_value());
    // The references taken below point into this map, so it has to stay alive until the end of the
    // test.
    const auto found = f.by_path();
    const auto& npm = found.at(f.home + "/.npm/_cacache");
    EXPECT_EQ(npm["action"], "tool");
    EXPECT_EQ(npm["tier"], "recommended");
    EXPECT_EQ(npm["recovery"], "regenerates");
    // The closing sentence about the Trash belongs with the "tool" action: what the tool deletes
    // cannot be put back, which is also why recovery reads "regenerates".
    EXPECT_EQ(npm["reason"],
              "Packages will be downloaded again. Stop installations before cleanup. Cleanup uses the owning tool and "
              "cannot be restored from Trash.");
    // One plan for npm and one for uv. A third would mean that the non-executable python3 had been
    // accepted.
    ASSERT_EQ(f.engine.scan_state.tool_plans.size(), 2u);
    const auto& uv = found.at(f.home + "/Library/Caches/uv");
    EXPECT_EQ(uv["action"], "tool");
    EXPECT_EQ(f.engine.scan_state.tool_plans.at(uv["id"]).executable, f.dir / "tools/uv-real");
    // The cache folder is named explicitly, so the command works on the folder that was shown to
    // the user and not on one taken from the tool's own settings.
    EXPECT_EQ(f.engine.scan_state.tool_plans.at(uv["id"]).arguments(),
              (std::vector<std::string>{"--cache-dir", f.home + "/Library/Caches/uv", "cache", "clean"}));
    const auto& plan = f.engine.scan_state.tool_plans.at(npm["id"]);
    EXPECT_EQ(plan.kind, "npm");
    EXPECT_EQ(plan.executable, f.dir / "tools/npm");
    EXPECT_EQ(plan.cache, f.home + "/.npm/_cacache");
    // Without a plan the row stays as in a home with no tools: trash as action and recovery, and
    // still "recommended".
    const auto& pip = found.at(f.home + "/Library/Caches/pip");
    EXPECT_EQ(pip["action"], "trash");
    EXPECT_EQ(pip["recovery"], "trash");
    EXPECT_EQ(pip["tier"], "recommended");
}

// Calls the search directly with one real folder and one that does not exist; the missing one adds
// nothing and causes no failure. Three of the bundles below must be found, and the others each
// break one condition.
TEST(InstalledApplications, FindsBundlesBelowTheFoldersAndNamesThem) {
    ScanFixture f;
    // Both names are present to show the order of preference. The result has "shown name" and no
    // "short", so the display name wins over the bundle name.
    install(f, "Shown.app", "com.x.shown",
            "<key>CFBundleDisplayName</key><string>Shown Name</string><key>CFBundleName</key><string>Short</string>");
    install(f, "Utilities/Named.app", "com.x.named", "<key>CFBundleName</key><string>Ärger</string>");
    // With neither name key, the bundle's file name without ".app" is used, giving "plain".
    install(f, "Plain.app", "com.x.plain");
    install(f, "Plain.app/Contents/Helpers/Inner.app", "com.x.inner");  // inside an application
    install(f, ".Hidden.app", "com.x.hidden");
    install(f, "Upper.APP", "com.x.upper");  // not the "app" extension
    // One bundle has no Info.plist and the next has one that cannot be parsed. Neither yields an
    // identifier, so both are left out without ending the search.
    write_file(f.dir / "Applications/NoInfo.app/Contents/MacOS/x", "");
    write_file(f.dir / "Applications/Broken.app/Contents/Info.plist", "<plist><dict>");
    const auto installed = installed_applications({f.dir / "Applications", f.dir / "Missing"});
    EXPECT_EQ(installed.identifiers, (TextSet{"com.x.named", "com.x.plain", "com.x.shown"}));
    std::map<std::string, std::string> names;
    // Names are lower-cased for lookup, beyond ASCII too: "Ärger" is stored as "ärger". The value
    // pairs the identifier with the bundle's path.
    for (const auto& [name, app] : installed.by_name) names[name] = app.first;
    EXPECT_EQ(names, (std::map<std::string, std::string>{
                         {"shown name", "com.x.shown"}, {"ärger", "com.x.named"}, {"plain", "com.x.plain"}}));
    EXPECT_EQ(installed.by_name.at("plain").second, f.dir / "Applications/Plain.app");
}

// One installed application decides how the folders are sorted. A match by identifier makes a
// cache recommended; without a match it becomes an unverified cache for review, with a reason that
// depends on whether its name looks like a bundle identifier.
TEST(ScanKnownLocations, CachesAreJudgedAgainstTheInstalledApplications) {
    ScanFixture f;
    install(f, "Example.app", "com.example.Editor", "<key>CFBundleName</key><string>Example App</string>");
    const std::string caches = f.home + "/Library/Caches";
    // The endings ShipIt, HELPER and Updater count as parts of the installed editor, whatever
    // their case, but "other" does not. The Apple and Orvane folders must give no item.
    for (const char* name : {"com.example.Editor", "com.example.Editor.ShipIt", "com.example.Editor.HELPER",
                             "com.example.Editor.Updater", "com.example.Editor.other", "com.gone.tool", "images",
                             "com.apple.Safari", "OrvaneCache", "com.orvane.storage"})
        write_file(caches + "/" + name + "/data", "d");
    const std::string support = f.home + "/Library/Application Support";
    // "example app" matches the installed name "Example App" without regard to case and is listed
    // as that application's data. The folder named by the installed identifier gives no item, nor
    // does the Apple one.
    for (const char* name : {"example app", "com.gone.tool", "Leftover", "com.apple.TV", "com.example.Editor"})
        write_file(support + "/" + name + "/data", "d");

    ASSERT_TRUE(f.engine.scan_known_locations("job", std::nullopt).has_value());
    const std::string bundle_reason =
        "No owning app was confirmed in standard Applications folders. This is not proof of a removed app; portable, "
        "external or helper apps may still use it. Review in Finder before removing.";
    const std::string name_reason =
        "This cache name does not reliably identify an app. It may contain downloaded images or other cached content. "
        "Review in Finder before removing.";
    const auto found = f.by_path();
    EXPECT_EQ(
        summary(f),
        (std::map<std::string, Expected>{
            {"Library/Caches/com.example.Editor", {"com.example.Editor cache", "App caches", "recommended", "trash"}},
            {"Library/Caches/com.example.Editor.ShipIt",
             {"com.example.Editor.ShipIt cache", "App caches", "recommended", "trash"}},
            {"Library/Caches/com.example.Editor.HELPER",
             {"com.example.Editor.HELPER cache", "App caches", "recommended", "trash"}},
            {"Library/Caches/com.example.Editor.Updater",
             {"com.example.Editor.Updater cache", "App caches", "recommended", "trash"}},
            {"Library/Caches/com.example.Editor.other",
             {"com.example.Editor.other \u2014 unverified cache", "Other caches", "review", "trash"}},
            {"Library/Caches/com.gone.tool",
             {"com.gone.tool \u2014 unverified cache", "Other caches", "review", "trash"}},
            {"Library/Caches/images", {"images \u2014 unverified cache", "Other caches", "review", "trash"}},
            {"Library/Application Support/example app",
             {"example app saved application data", "Application data", "review", "guide"}},
            {"Library/Application Support/com.gone.tool",
             {"Possible com.gone.tool saved data", "App leftovers", "review", "guide"}},
            {"Library/Application Support/Leftover",
             {"Leftover application support", "App leftovers", "review", "guide"}},
        }));
    EXPECT_EQ(found.at(caches + "/com.gone.tool")["reason"], bundle_reason);
    EXPECT_EQ(found.at(caches + "/images")["reason"], name_reason);
    EXPECT_EQ(found.at(caches + "/com.example.Editor")["reason"],
              "Application cache that the app rebuilds when needed. Quit the owning app before cleanup; some content "
              "may download again.");
    std::map<std::string, std::optional<std::string>> owners;
    // Nine is the length of "/Library/", so the keys start at "Caches/" or "Application Support/".
    // The slice relies on the findings here all lying below Library.
    for (const auto& [id, finding] : f.engine.scan_state.findings)
        owners[finding.url.substr(f.home.size() + 9)] = finding.owner;
    // The owner is the application's identifier, not the cache's own name, so a helper's cache
    // leads back to the application that has to be quit.
    EXPECT_EQ(owners.at("Caches/com.example.Editor.ShipIt"), "com.example.Editor");
    EXPECT_EQ(owners.at("Application Support/example app"), "com.example.Editor");
    EXPECT_EQ(owners.at("Application Support/Leftover"), std::nullopt);
    EXPECT_EQ(owners.at("Caches/images"), std::nullopt);
}

// Eight files lie in the agents folder and two must be reported: those whose program is an
// absolute path to something that does not exist. The rest each fail one condition.
TEST(ScanKnownLocations, BrokenStartupEntriesInXmlAndBinaryForm) {
    ScanFixture f;
    const std::string agents = f.home + "/Library/LaunchAgents";
    auto xml = [](const std::string& body) { return "<plist version=\"1.0\"><dict>" + body + "</dict></plist>"; };
    // The program is the first element of ProgramArguments when there is no Program key; "--run"
    // is an argument and plays no part in the check.
    write_file(agents + "/xml.plist", xml("<key>Label</key><string>com.x.agent</string><key>ProgramArguments</key>"
                                          "<array><string>/opt/gone/agent</string><string>--run</string></array>"));
    {
        // The dict takes over the new string node, so freeing the dict frees both. The binary form
        // is a separate buffer that outlives it and is released after writing. Its length has to
        // be passed on, since binary data may hold zero bytes that would cut a C string short.
        plist_t dict = plist_new_dict();
        plist_dict_set_item(dict, "Program", plist_new_string("/opt/gone/binary"));
        char* bytes = nullptr;
        std::uint32_t length = 0;
        plist_to_bin(dict, &bytes, &length);
        plist_free(dict);
        write_file(agents + "/com.y.binary.plist", std::string(bytes, length));
        ::free(bytes);
    }
    // A bare name such as "agentd" is not an absolute path and is not judged missing. The files
    // that follow have an existing program, no arguments, unfinished XML, an array at the top and
    // the wrong extension.
    write_file(agents + "/bare.plist", xml("<key>Program</key><string>agentd</string>"));
    write_file(agents + "/exists.plist", xml("<key>Program</key><string>/bin/sh</string>"));
    write_file(agents + "/empty-arguments.plist", xml("<key>ProgramArguments</key><array/>"));
    write_file(agents + "/broken.plist", "<plist><dict><key>Program</key><string>/opt/gone");
    write_file(agents + "/array.plist", "<plist version=\"1.0\"><array><string>/opt/gone</string></array></plist>");
    write_file(agents + "/not-a-plist.txt", xml("<key>Program</key><string>/opt/gone/x</string>"));

    ASSERT_TRUE(f.engine.scan_known_locations("job", std::nullopt).has_value());
    const auto found = f.by_path();
    ASSERT_EQ(found.size(), 2u);
    const auto& agent = found.at(agents + "/xml.plist");
    EXPECT_EQ(agent["title"], "Broken startup entry: com.x.agent");
    EXPECT_EQ(agent["category"], "Startup items");
    EXPECT_EQ(agent["tier"], "review");
    EXPECT_EQ(agent["action"], "guide");
    EXPECT_EQ(agent["reason"],
              "This user startup entry points to a missing executable: /opt/gone/agent. A job may still be loaded or "
              "awaiting app repair. Review Login Items or the owning uninstaller; space savings are usually small.");
    // This entry has no Label, so its title falls back to the file name without ".plist".
    EXPECT_EQ(found.at(agents + "/com.y.binary.plist")["title"], "Broken startup entry: com.y.binary");

    // A read worker's scan (allowed roots) never judges support data or startup entries.
    ScanFixture g;
    write_file(g.home + "/Library/LaunchAgents/xml.plist", xml("<key>Program</key><string>/opt/gone/agent</string>"));
    write_file(g.home + "/Library/Application Support/Leftover/data", "d");
    // The root covers both folders, so the empty result comes from the presence of allowed roots
    // and not from the paths lying outside them.
    ASSERT_TRUE(g.engine.scan_known_locations("job", TextSet{g.home + "/Library"}).has_value());
    EXPECT_TRUE(g.items().empty());
}

// The job is cancelled before the scan starts, and the scan under the same name must still notice.
// The Gradle cache would otherwise be reported, so the empty list shows that nothing was emitted
// first.
TEST(ScanKnownLocations, CancellationEndsTheScan) {
    ScanFixture f;
    write_file(f.home + "/.gradle/caches/x", "x");
    f.engine.cancel("job");
    const auto result = f.engine.scan_known_locations("job", std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description(), "Cancelled");
    EXPECT_TRUE(f.items().empty());
}

}  // namespace
