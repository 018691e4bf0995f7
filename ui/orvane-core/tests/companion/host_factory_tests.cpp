/*
 * Runs a companion host through the interface the controller uses, from opening an archive folder
 * to starting and stopping the service. Events are gathered from before the first call, so the
 * final count covers the whole run.
 */
#include "companion_fixture.hpp"
#include "orvane_core/companion/host_factory.hpp"

namespace orvane::adapter_test {
namespace {

// The host as the controller sees it: QStrings, channel maps and the
// interface's own refusal type.
class HostForController : public test::CompanionFixture {};

TEST_F(HostForController, ServesThroughTheControllersInterface) {
    std::vector<orvane::CompanionEvent> seen;
    // The test expects no call of this handler, so it throws.
    auto host = makeCompanionHost(secrets, [](platform::channel::Map) -> platform::ui::Task<platform::channel::Map> {
        throw std::runtime_error("unused");
    });
    auto listening = host->events().listen([&](const orvane::CompanionEvent& e) { seen.push_back(e); });
    EXPECT_FALSE(host->running());
    const QString folder = QString::fromStdString(path("archive"));
    test::wait_for(host->openArchive(folder));
    EXPECT_TRUE(host->listLocalArchives().empty());
    try {
        // An unknown archive must be refused even though the folder is open.
        test::wait_for(host->resolveArchivePath(QStringLiteral("missing")));
        ADD_FAILURE() << "resolved";
    } catch (const orvane::CompanionException& e) {
        EXPECT_EQ(e.code, QStringLiteral("not_ready"));
        EXPECT_EQ(e.message, QStringLiteral("Archive is unavailable or incomplete."));
    }
    test::wait_for(host->start(folder));
    EXPECT_TRUE(host->running());
    EXPECT_TRUE(host->pairingPayload().startsWith(QStringLiteral("orvane://pair?v=1&host=")));
    // The payload ends in a percent-encoded equals sign.
    EXPECT_TRUE(host->pairingPayload().endsWith(QStringLiteral("%3D")));
    test::wait_for(host->stop());
    EXPECT_FALSE(host->running());
    // Exactly two events: start gives "listening", stop gives "disconnected", and opening the
    // archive adds none.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].state, QStringLiteral("listening"));
    EXPECT_EQ(seen[1].message, QStringLiteral("disconnected"));
}

}  // namespace
}  // namespace orvane::adapter_test
