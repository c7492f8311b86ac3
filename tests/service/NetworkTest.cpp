// Network against the local galvoria service, in process on an ephemeral port.
#include <gtest/gtest.h>

#include <future>

#include "platform/Dispatch.hpp"
#include "platform/PreferenceStore.hpp"
#include "plugin/Preferences.hpp"
#include "service/Network.hpp"
#include "tests/service/LocalService.hpp"
#include "tests/support/TestSupport.hpp"

namespace galvoria {
namespace {

using devserver::Fault;
using devserver::FaultAction;
using platform::log::Channel;
using testing::failing;
using testing::responding;

platform::PreferenceStore& store() { return platform::PreferenceStore::standard(); }

class NetworkTest : public testing::LocalService {
protected:
    void SetUp() override {
        LocalService::SetUp();
        platform::PreferenceStore::setStandardPath(temp_.path() / "preferences.json");
    }

    Network network_{server().origin()};
    platform::MainQueueThread mainQueue_;
    testing::TempDir temp_;
    testing::LogCapture log_;
};

struct WireCase {
    const char* label;
    std::function<void(const Network&)> call;
    const char* method;
    const char* target;
    bool authorised;
    const char* body;  // expected JSON, or "" for no body
};
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.label; }
class NetworkWire : public NetworkTest, public ::testing::WithParamInterface<WireCase> {};
TEST_P(NetworkWire, SendsHeadersInOrderTheBodyAndTheEncodedPath) {
    store().setValue("tok-1", prefs::apiToken);
    GetParam().call(network_);
    const auto request = lastRequest();
    EXPECT_EQ(request.method, GetParam().method);
    EXPECT_EQ(request.target, GetParam().target);
    Headers expected{
        {"Content-Type", "application/json"}, {"Accept", "application/json"}, {"User-Agent", "CaptureOne"}};
    if (GetParam().authorised) {
        expected.emplace_back("Authorization", "Bearer tok-1");
    }
    EXPECT_EQ(sentHeaders(request), expected);
    if (*GetParam().body == '\0') {
        EXPECT_EQ(request.body, "");
    } else {
        EXPECT_EQ(nlohmann::json::parse(request.body), nlohmann::json::parse(GetParam().body));
    }
}
INSTANTIATE_TEST_SUITE_P(
    Operations, NetworkWire,
    ::testing::Values(
        WireCase{"login", [](const Network& n) { n.login("demo@galvoria.test", ""); }, "POST", "/sanctum/token", false,
                 R"({"email": "demo@galvoria.test", "password": "", "device_name": "c1-plugin"})"},
        WireCase{"teams", [](const Network& n) { n.getTeams(); }, "GET", "/api/teams", true, ""},
        WireCase{"workspaces", [](const Network& n) { n.getWorkspaces(); }, "GET", "/api/workspaces", true, ""},
        WireCase{"foldersEncoded", [](const Network& n) { n.getFolders("ws/1 ?#%\xc3\xa9"); }, "GET",
                 "/api/workspaces/ws%2F1%20%3F%23%25%C3%A9/folders", true, ""},
        WireCase{"projectsDotSegment", [](const Network& n) { n.getProjects(".."); }, "GET",
                 "/api/workspaces/%2E%2E/projects", true, ""},
        WireCase{"createFolder", [](const Network& n) { n.createFolder("50% \xc3\x89t\xc3\xa9", "ws-4f1c2a"); }, "POST",
                 "/api/workspaces/ws-4f1c2a/folders", true, R"({"name": "50% \u00c9t\u00e9", "parent_id": null})"},
        WireCase{"createProject", [](const Network& n) { n.createProject("P", "fld-31a8e2", "ws-4f1c2a"); }, "POST",
                 "/api/workspaces/ws-4f1c2a/projects", true,
                 R"({"name": "P", "description": "", "folder_id": "fld-31a8e2"})"},
        WireCase{"invalidUtf8Name", [](const Network& n) { n.createFolder("a\xff", "w"); }, "POST",
                 "/api/workspaces/w/folders", true, R"({"name": "a\ufffd", "parent_id": null})"},
        WireCase{"getWithFields",
                 [](const Network& n) {
                     n.getRequest(n.baseURL() + "/api/teams", {{"q", "a b&c"}}, std::nullopt);
                 },
                 "GET", "/api/teams?q=a%20b%26c", false, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(NetworkTest, ListingWithoutStoredTokenSendsEmptyBearerAndStoresNothing) {
    EXPECT_TRUE(network_.getTeams().empty());  // the service turns the empty token away
    ASSERT_EQ(lastRequest().target, "/api/teams");
    const auto headers = sentHeaders(lastRequest());
    ASSERT_EQ(headers.size(), 4U);
    EXPECT_EQ(headers[3].first, "Authorization");
    EXPECT_EQ(headers[3].second, "Bearer");  // the service records values without surrounding blanks
    EXPECT_TRUE(store().dictionary().empty());
}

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
    store().setValue("old", prefs::apiToken);
    store().setValue("typed", prefs::password);
    server().setFault("login", responding(GetParam().status, GetParam().body));
    EXPECT_EQ(network_.login("demo@galvoria.test", "typed"), GetParam().outcome);
    EXPECT_EQ(store().stringForKey(prefs::apiToken), GetParam().stored.value_or("old"));
    EXPECT_EQ(store().stringForKey(prefs::password), GetParam().stored ? "" : "typed");
}
INSTANTIATE_TEST_SUITE_P(
    Statuses, Login,
    ::testing::Values(LoginCase{"ok", 200, R"({"token": "t-9"})", "", "t-9"},
                      LoginCase{"serverErrorWithToken", 500, R"({"token": "t-9"})", "", "t-9"},
                      LoginCase{"refusedWithToken", 401, R"({"token": "t-9"})", "login-failed", "t-9"},
                      LoginCase{"validation", 422, R"({"message": "The provided credentials are incorrect."})",
                                "login-failed", std::nullopt},
                      LoginCase{"badRequest", 400, R"({})", "login-failed", std::nullopt},
                      LoginCase{"serverError", 500, R"({"message": "Server Error"})", "login-failed", std::nullopt},
                      LoginCase{"numericToken", 200, R"({"token": 42})", "login-failed", std::nullopt},
                      LoginCase{"nullToken", 200, R"({"token": null})", "login-failed", std::nullopt},
                      LoginCase{"emptyToken", 200, R"({"token": ""})", "login-failed", std::nullopt},
                      LoginCase{"notJson", 200, "token=t-9", "login-failed", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(NetworkTest, RealLoginAuthorisesListingsAndNoSecretIsEverLogged) {
    EXPECT_EQ(network_.login("demo@galvoria.test", "wrong-password"), "login-failed");
    EXPECT_EQ(network_.login("demo@galvoria.test", "galvoria-demo"), "");
    const std::string token = store().stringForKey(prefs::apiToken).value_or("");
    ASSERT_FALSE(token.empty());
    EXPECT_FALSE(network_.getTeams().empty());
    server().setFault("workspaces", failing(FaultAction::dropBefore));
    EXPECT_TRUE(network_.getWorkspaces().workspaces.empty());
    network_.createFolder("x", "ws-unknown");
    const std::string logged = log_.all();
    EXPECT_FALSE(logged.empty());
    EXPECT_EQ(logged.find("galvoria-demo"), std::string::npos);
    EXPECT_EQ(logged.find(token), std::string::npos);
}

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
    store().setValue("tok", prefs::apiToken);
    server().setFault("teams", GetParam().fault);
    const ServiceResult result = network_.getRequest(network_.baseURL() + "/api/teams", {}, std::string("tok"));
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(result.map, co::Value::parse(GetParam().map));
    EXPECT_EQ(log_.lines(Channel::standardOutput).size(), GetParam().errorPrinted ? 1U : 0U);
    EXPECT_TRUE(network_.getTeams().empty());  // no usable "data": the listing is empty, not an error
    EXPECT_EQ(store().stringForKey(prefs::apiToken), "tok");
}
INSTANTIATE_TEST_SUITE_P(
    Faults, Exchange,
    ::testing::Values(ExchangeCase{"dropBefore", failing(FaultAction::dropBefore), 0, "{}", true},
                      ExchangeCase{"dropMidBody", failing(FaultAction::dropMidBody), 0, "{}", true},
                      ExchangeCase{"stall", failing(FaultAction::stall), 0, "{}", true},
                      ExchangeCase{"oversized", failing(FaultAction::oversized), 0, "{}", true},
                      ExchangeCase{"plainText", responding(200, "Service Unavailable"), 200, "{}", true},
                      ExchangeCase{"array", responding(200, R"([{"id": "t"}])"), 200, "{}", true},
                      ExchangeCase{"emptyBody", responding(200, ""), 200, "{}", true},
                      ExchangeCase{"unauthorised", responding(401, R"({"message": "Unauthenticated."})"), 401,
                                   R"({"message": "Unauthenticated."})", false},
                      ExchangeCase{"slowNotFound", responding(404, "{}", {}, 200), 404, "{}", false}),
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

TEST_F(NetworkTest, ListsAndCreatesAgainstTheSeededService) {
    store().setValue(server().issueToken("demo@galvoria.test"), prefs::apiToken);
    const WorkspaceListing listing = network_.getWorkspaces();
    ASSERT_FALSE(listing.workspaces.empty());
    ASSERT_FALSE(listing.accountSources.empty());
    const Workspace& personal = listing.workspaces[0];
    EXPECT_EQ(listing.accountSources[0].id, personal.ownerId);

    const auto folder = network_.createFolder("Neu / 1", personal.id);
    ASSERT_TRUE(folder.contains("id"));
    const auto project = network_.createProject("Shoot", folder.at("id"), personal.id);
    ASSERT_TRUE(project.contains("id"));

    const auto folders = network_.getFolders(personal.id);
    EXPECT_TRUE(std::any_of(folders.begin(), folders.end(), [&](const Folder& f) { return f.id == folder.at("id"); }));
    const auto projects = network_.getProjects(personal.id);
    EXPECT_TRUE(std::any_of(projects.begin(), projects.end(), [&](const Project& p) {
        return p.id == project.at("id") && p.folderId == folder.at("id");
    }));
    EXPECT_TRUE(network_.getFolders("ws-unknown").empty());  // a 404 with a JSON error body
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
    platform::PreferenceStore::setStandardPath(temp.path() / "preferences.json");
    testing::LogCapture log;
    EXPECT_EQ(Network("http://127.0.0.1:9").login("a@b.c", "secret-pw"), "login-failed");
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_EQ(log.all().find("secret-pw"), std::string::npos);
}

}  // namespace
}  // namespace galvoria
