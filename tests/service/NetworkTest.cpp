// Network against the local galvoria service, in process on an ephemeral port. Proven elsewhere:
// listings and creations with the seeded data, through the plugin by the settings, publishing and
// command-line tests; a workspace identifier as one path segment of every request, and no secret in
// any output, by the security tests; every exchange against every fault, by the fault matrix.
#include <gtest/gtest.h>

#include <future>

#include "platform/Dispatch.hpp"
#include "platform/PreferenceStore.hpp"
#include "service/Network.hpp"
#include "tests/service/ServiceClient.hpp"
#include "tests/support/TestSupport.hpp"
#include "vocabulary/PreferenceKeys.hpp"

namespace galvoria {
namespace {

using devserver::Fault;
using devserver::FaultAction;
using platform::log::Channel;
using testing::responding;

using NetworkTest = testing::ServiceClient;

struct WireCase {
    const char* label;
    std::function<void(const Network&)> call;
    const char* method;
    const char* target;
    const char* authorization;  // the header's value, or null for none; "Bearer" alone: no token stored
    const char* body;           // expected JSON, or "" for no body
};
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.label; }
class NetworkWire : public NetworkTest, public ::testing::WithParamInterface<WireCase> {};
TEST_P(NetworkWire, SendsHeadersInOrderTheBodyAndTheEncodedPath) {
    const std::string authorization = GetParam().authorization ? GetParam().authorization : "";
    if (authorization != "Bearer") store_.setValue("tok-1", prefs::apiToken);
    const auto before = store_.dictionary();
    GetParam().call(network_);
    const auto request = lastRequest();
    EXPECT_EQ(request.method + " " + request.target, std::string(GetParam().method) + " " + GetParam().target);
    Headers expected{
        {"Content-Type", "application/json"}, {"Accept", "application/json"}, {"User-Agent", "CaptureOne"}};
    if (!authorization.empty()) expected.emplace_back("Authorization", authorization);
    Headers sent = request.headers;  // without the ones the HTTP library adds
    std::erase_if(sent, [](const auto& h) { return h.first == "Host" || h.first == "Content-Length"; });
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(request.body.empty() ? nlohmann::json() : nlohmann::json::parse(request.body),
              *GetParam().body == '\0' ? nlohmann::json() : nlohmann::json::parse(GetParam().body));
    EXPECT_EQ(store_.dictionary(), before);
}
const char* const bearer = "Bearer tok-1";
INSTANTIATE_TEST_SUITE_P(
    Operations, NetworkWire,
    ::testing::Values(
        WireCase{"login", [](const Network& n) { n.login("demo@galvoria.test", ""); }, "POST", "/sanctum/token",
                 nullptr, R"({"email": "demo@galvoria.test", "password": "", "device_name": "c1-plugin"})"},
        WireCase{"teams", [](const Network& n) { n.getTeams(); }, "GET", "/api/teams", bearer, ""},
        // The service records values without surrounding blanks, and turns the empty token away.
        WireCase{"teamsWithoutToken", [](const Network& n) { EXPECT_TRUE(n.getTeams().empty()); }, "GET", "/api/teams",
                 "Bearer", ""},
        WireCase{"workspaces", [](const Network& n) { n.getWorkspaces(); }, "GET", "/api/workspaces", bearer, ""},
        WireCase{"createFolder", [](const Network& n) { n.createFolder("50% \xc3\x89t\xc3\xa9", "ws-4f1c2a"); }, "POST",
                 "/api/workspaces/ws-4f1c2a/folders", bearer, R"({"name": "50% \u00c9t\u00e9", "parent_id": null})"},
        WireCase{"createProject", [](const Network& n) { n.createProject("P", "fld-31a8e2", "ws-4f1c2a"); }, "POST",
                 "/api/workspaces/ws-4f1c2a/projects", bearer,
                 R"({"name": "P", "description": "", "folder_id": "fld-31a8e2"})"},
        WireCase{"invalidUtf8Name", [](const Network& n) { n.createFolder("a\xff", "w"); }, "POST",
                 "/api/workspaces/w/folders", bearer, R"({"name": "a\ufffd", "parent_id": null})"},
        WireCase{"getWithFields",
                 [](const Network& n) {
                     n.getRequest(n.baseURL() + "/api/teams", {{"q", "a b&c"}}, {});
                 },
                 "GET", "/api/teams?q=a%20b%26c", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.label); });

struct LoginCase {
    const char* label;
    int status;
    const char* body;
    const char* outcome;
    std::optional<std::string> stored;  // the token stored, or nothing when the store stays as it was
};
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.label; }
class Login : public NetworkTest, public ::testing::WithParamInterface<LoginCase> {};
TEST_P(Login, OutcomeAndStoredStateFollowStatusAndToken) {
    store_.setValue("old", prefs::apiToken);
    store_.setValue("typed", prefs::password);
    server().setFault("login", responding(GetParam().status, GetParam().body));
    EXPECT_EQ(network_.login("demo@galvoria.test", "typed"), GetParam().outcome);
    EXPECT_EQ(store_.stringForKey(prefs::apiToken), GetParam().stored.value_or("old"));
    EXPECT_EQ(store_.stringForKey(prefs::password), GetParam().stored ? "" : "typed");
}
// A plain success, refusals and unusable answers are in the fault matrix; here, the answers whose
// status and token disagree.
INSTANTIATE_TEST_SUITE_P(
    Statuses, Login,
    ::testing::Values(LoginCase{"serverErrorWithToken", 500, R"({"token": "t-9"})", "", "t-9"},
                      LoginCase{"refusedWithToken", 401, R"({"token": "t-9"})", "login-failed", "t-9"},
                      LoginCase{"nullToken", 200, R"({"token": null})", "login-failed", std::nullopt},
                      LoginCase{"emptyToken", 200, R"({"token": ""})", "login-failed", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

struct ExchangeCase {
    const char* label;
    Fault fault;
    long status;
    const char* map;
    bool errorPrinted;
};
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.label; }
class Exchange : public NetworkTest, public ::testing::WithParamInterface<ExchangeCase> {};
TEST_P(Exchange, FailuresEndAsAnEmptyMapWithTheirStatus) {
    store_.setValue("tok", prefs::apiToken);
    server().setFault("teams", GetParam().fault);
    const ServiceResult result = network_.getRequest(network_.baseURL() + "/api/teams", {}, std::string("tok"));
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(result.map, co::Value::parse(GetParam().map));
    EXPECT_EQ(log_.lines(Channel::standardOutput).size(), GetParam().errorPrinted ? 1U : 0U);
    EXPECT_TRUE(network_.getTeams().empty());  // no usable "data": the listing is empty, not an error
    EXPECT_EQ(store_.stringForKey(prefs::apiToken), "tok");
}
INSTANTIATE_TEST_SUITE_P(
    Faults, Exchange,
    ::testing::Values(ExchangeCase{"dropBefore", {.action = FaultAction::dropBefore}, 0, "{}", true},
                      ExchangeCase{"plainText", responding(200, "Service Unavailable"), 200, "{}", true},
                      ExchangeCase{"array", responding(200, R"([{"id": "t"}])"), 200, "{}", true},
                      ExchangeCase{"unauthorised", responding(401, R"({"message": "Unauthenticated."})"), 401,
                                   R"({"message": "Unauthenticated."})", false},
                      ExchangeCase{"slowNotFound", {.status = 404, .body = "{}", .delayMs = 200}, 404, "{}", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(NetworkTest, CreationResultsAreLoggedLiterally) {
    server().setFault("create-folder", responding(201, R"({"data": {"id": "f9", "name": "100%d %@ done"}})"));
    server().setFault("create-project", responding(403, R"({"message": "This action is unauthorized."})"));
    EXPECT_EQ(network_.createFolder("n", "w"),
              (std::map<std::string, std::string>{{"id", "f9"}, {"name", "100%d %@ done"}}));
    EXPECT_TRUE(network_.createProject("p", "f9", "w").empty());
    EXPECT_EQ(log_.lines(),
              (std::vector<std::string>{"Folder Created: [id: f9, name: 100%d %@ done]", "Project Created: [:]"}));
}

TEST_F(NetworkTest, CallOnTheMainThreadIsRefusedWithoutDeadlock) {
    auto teams = std::make_shared<std::promise<std::vector<Team>>>();
    platform::MainQueue::shared().async([this, teams] { teams->set_value(network_.getTeams()); });
    EXPECT_TRUE(teams->get_future().get().empty());
    EXPECT_TRUE(server().recordedRequests().empty());
    EXPECT_EQ(log_.lines().size(), 1U);
}

TEST(NetworkWithoutMainQueue, RefusesInsteadOfWaitingForever) {
    testing::TempDir temp;
    platform::PreferenceStore store(temp.path() / "preferences.json");
    Preferences preferences(store);
    testing::LogCapture log;
    EXPECT_EQ(Network(preferences, "http://127.0.0.1:9").login("a@b.c", "secret-pw"), "login-failed");
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_EQ(log.all().find("secret-pw"), std::string::npos);
}

}  // namespace
}  // namespace galvoria
