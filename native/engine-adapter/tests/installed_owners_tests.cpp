/*
 * Checks which candidate bundle identifiers are reported as owned by an installed application. The
 * first two tests call the observe function directly with a table-backed lookup, which lets them
 * compare both the answer and the order of the lookups. The last test sends a request over the
 * plugin's method channel and pumps a queue until the reply arrives, with the application folders
 * handed over at registration. Bundles are directories holding just an Info.plist, made below a
 * temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine_adapter/installed_owners.hpp"
#include "engine_adapter/plugin.hpp"
#include "test_support/temp_dir.hpp"
#include "platform/channel/plugin_registry.hpp"
#include "platform/channel/main_queue.hpp"
#include "platform/system/testing.hpp"

namespace owners = orvane_engine::OVInstalledOwners;
namespace pc = platform::channel;
namespace stdfs = std::filesystem;

namespace {

using test_support::TempDir;

// Parent directories are created too, so a nested path such as apps/Utilities/Term.app needs no
// preparation. The stream is a temporary that closes at the end of its statement, so the plist is
// complete on disk when this returns.
void bundle(const std::string& path, const std::string& identifier, const std::string& type = "APPL") {
    stdfs::create_directories(path + "/Contents");
    std::ofstream(path + "/Contents/Info.plist")
        << "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" << identifier
        << "</string><key>CFBundlePackageType</key><string>" << type << "</string></dict></plist>";
}

// A lookup over a fixed table that counts what it was asked.
struct TableLookup {
    std::map<std::string, std::string> locations;
    std::vector<std::string> asked;
    // The returned function captures this, so the table must outlive it. An identifier is recorded
    // before the search, which means that misses appear in asked as well.
    owners::Lookup function() {
        return [this](const std::string& id) -> std::optional<std::string> {
            asked.push_back(id);
            const auto found = locations.find(id);
            if (found == locations.end()) return std::nullopt;
            return found->second;
        };
    }
};

}  // namespace

TEST(InstalledOwners, KeepsOnlyWellFormedVerifiedCandidatesSortedOnce) {
    TempDir dir;
    bundle(dir / "Mail.app", "com.x.mail");
    bundle(dir / "Caps.APP", "com.x.caps");
    bundle(dir / "Case.app", "com.x.Case");
    bundle(dir / "Tool.bundle", "com.x.tool");
    bundle(dir / "Plugin.app", "com.x.plugin", "BNDL");
    stdfs::create_directory_symlink(dir / "Mail.app", dir / "Alias.app");

    TableLookup table;
    table.locations = {{"com.x.mail", dir / "Mail.app"},
                       {"com.x.caps", dir / "Caps.APP"},
                       {"com.x.case", dir / "Case.app"},  // the bundle spells it com.x.Case
                       {"com.x.tool", dir / "Tool.bundle"},
                       {"com.x.plugin", dir / "Plugin.app"},
                       {"com.x.alias", dir / "Alias.app"},
                       {"com.x.relative", "Mail.app"},
                       {"com.x.other", dir / "Mail.app"}};  // declares another identifier
    const std::vector<std::string> candidates = {
        "com.x.mail", "com.x.caps",  "com.x.mail",   "com.x.case",  "com.x.tool",  "com.x.plugin",
        "com.x.alias", "com.x.relative", "com.x.other", "com.x.absent"};
    // Caps.APP shows that the extension may be upper case, while com.x.Case shows that the
    // identifier must match in case. The repeated com.x.mail gives one entry, and the result is
    // sorted rather than in candidate order.
    EXPECT_EQ(owners::observe(candidates, table.function()), (std::vector<std::string>{"com.x.caps", "com.x.mail"}));
    // Each distinct well-formed candidate is looked up once, in ascending order.
    EXPECT_EQ(table.asked, (std::vector<std::string>{"com.x.absent", "com.x.alias", "com.x.caps", "com.x.case",
                                                      "com.x.mail", "com.x.other", "com.x.plugin", "com.x.relative",
                                                      "com.x.tool"}));
}

TEST(InstalledOwners, MalformedIdentifiersNeverReachTheLookup) {
    TableLookup table;
    const std::vector<std::string> malformed = {
        "",        "nodot",        ".com.x",        "com.x.",  "com..x", "com.x y", "com.x\ty", "com.x/y",
        "com.é.x", "com.x.y:1",    "com." + std::string(252, 'a'),  // 256 bytes
    };
    EXPECT_TRUE(owners::observe(malformed, table.function()).empty());
    // The table has no locations, so the answer above would be empty even if lookups took place.
    // The record of requests is what shows that none did.
    EXPECT_TRUE(table.asked.empty());
    // 255 bytes, digits, "-" and "_" are well formed.
    const std::string longest = "com." + std::string(251, 'a');
    ASSERT_EQ(longest.size(), 255u);
    (void)owners::observe({longest, "a-1.b_2"}, table.function());
    // The candidates were passed with the longer one first. The lookups come in byte order, where
    // "a" precedes "c".
    EXPECT_EQ(table.asked, (std::vector<std::string>{"a-1.b_2", longest}));
}

TEST(InstalledOwners, ChannelAnswersFromTheApplicationFolders) {
    TempDir dir;
    bundle(dir / "apps/Mail.app", "com.x.mail");
    bundle(dir / "apps/Utilities/Term.app", "com.x.term");
    bundle(dir / "more/Mail.app", "com.x.mail.beta");
    pc::PumpedQueue queue;
    pc::Messenger messenger{queue};
    pc::PluginRegistry registry{messenger.native()};
    auto plugin = orvane_engine::OrvaneEnginePlugin::register_with(
        registry.registrar_for("OrvaneEnginePlugin"),
        {std::make_shared<platform::system::FakeSystem>(), "/home/someone", "/opt/tarnwell.app", [] { return 0; },
         {}, {dir / "apps", dir / "more"}});
    pc::MethodChannel ui{messenger.ui(), "orvane/engine_adapter"};
    std::optional<pc::Reply> reply;
    ui.invoke("installedOwners",
              pc::Map{{"bundleIds", pc::List{pc::Value("com.x.term"), pc::Value("com.x.gone"), pc::Value("com.x.mail.beta"),
                                             pc::Value("com.x.mail"), pc::Value("COM.X.MAIL")}}},
              [&](pc::Reply r) { reply = std::move(r); });
    // The reply is delivered while the queue is pumped, so it has to be present before it is
    // dereferenced below.
    ASSERT_TRUE(queue.run_until([&] { return reply.has_value(); }));
    // Term.app is found one folder down and the beta in the second root. com.x.gone has no bundle,
    // and COM.X.MAIL is not taken for com.x.mail. A prefix sorts first, so com.x.mail precedes
    // com.x.mail.beta.
    EXPECT_EQ(*reply, pc::Reply::success(pc::Map{
                          {"bundleIds", pc::List{pc::Value("com.x.mail"), pc::Value("com.x.mail.beta"),
                                                 pc::Value("com.x.term")}}}));
}
