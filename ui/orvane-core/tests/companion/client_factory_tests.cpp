// The protocol's client behind the controller's interface.

#include "client_fixture.hpp"
#include "orvane_core/companion/client_factory.hpp"

namespace orvane::test {
namespace {

using ClientFacade = ClientFixture;

// Runs the facade over a scripted client to show that record fields, list entries and refusal
// codes survive the conversion to the controller's types.
TEST_F(ClientFacade, TheControllersClientCarriesCodesAndRecords) {
    use_scripted();
    // The fixture gives up its client here, so later steps reach it through the facade.
    auto shared = std::shared_ptr<companion::CompanionClient>(std::move(client));
    const auto facade = makeCompanionClient(shared);
    EXPECT_TRUE(facade->linked());
    // Any operation besides status and list throws the protocol's exception; the compression
    // request below must surface it as the interface's own type with the same code and message.
    scripted.answer = [](const std::string& op, const json&) -> json {
        if (op == "status") return {{"id", "job"}, {"state", "complete"}, {"outputTransferId", "out"}};
        if (op == "list") return {{"jobs", json::array({json{{"id", "a"}}})}, {"nextCursor", nullptr}};
        throw companion::CompanionException("not_found", "Transfer or job not found.");
    };
    const platform::channel::Value status = wait_for(facade->status("job"));
    ASSERT_NE(status.get_map(), nullptr);
    ASSERT_NE(status.find_string("outputTransferId"), nullptr);
    EXPECT_EQ(*status.find_string("outputTransferId"), "out");
    EXPECT_EQ(wait_for(facade->listJobs()).size(), 1u);
    try {
        wait_for(facade->requestCompression("clip", "balanced"));
        ADD_FAILURE() << "no refusal";
    } catch (const orvane::CompanionException& e) {
        EXPECT_EQ(e.code, "not_found");
        EXPECT_EQ(e.message, "Transfer or job not found.");
    }
    // Disposal must also end the link reported at the start.
    facade->dispose();
    EXPECT_FALSE(facade->linked());
}

}  // namespace
}  // namespace orvane::test
