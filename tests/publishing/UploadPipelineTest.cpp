// One file's exchange against the local service: the three requests on the wire, and when a file
// counts as published.

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "publishing/UploadPipeline.hpp"
#include "tests/publishing/PublishingFixture.hpp"

namespace galvoria::publishing::testing {
namespace {

class UploadPipeline : public PublishingTest {
protected:
    UploadOutcome upload(const std::string& path, const std::string& projectId = seededProject) {
        const Network service = client();
        return uploadFile(UploadContext{service, preferences_}, {path}, 0, projectId);
    }
    // Only the form of what was sent: the token is never printed.
    void expectServiceHeaders(const devserver::RecordedRequest& request) {
        std::vector<std::string> ours;
        for (const auto& [name, value] : request.headers)
            if (name == "Content-Type" || name == "Accept" || name == "Authorization" || name == "User-Agent")
                ours.push_back(name + (name == "Authorization" ? "" : ": " + value));
        EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type: application/json", "Accept: application/json",
                                                  "Authorization"}));
        EXPECT_TRUE(headerOf(request, "Authorization") == "Bearer " + token_) << "not Bearer ********";
    }
    static std::string boundaryOf(const devserver::RecordedRequest& request) {
        const std::string type = headerOf(request, "Content-Type").value_or("");
        EXPECT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
        return type.substr(type.find('=') + 1);
    }
};

TEST_F(UploadPipeline, SignsStoresAndCompletesOneFileOnTheWire) {
    const std::string bytes = patternBytes(2048);
    const UploadOutcome outcome = upload(write("a.jpg", bytes), "prj-3c9a02");
    EXPECT_TRUE(outcome.published) << outcome.reason;

    const auto requests = server_->recordedRequests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].target, "/api/upload/sign/lightroom");
    expectServiceHeaders(requests[0]);
    EXPECT_EQ(co::Value::parse(requests[0].body), co::Value::parse(R"({"fileName": "a.jpg", "originalFileName": "a.jpg",
                                                                   "projectId": "prj-3c9a02", "fileSize": "2048"})"));

    // The storage answers 204 with an empty body. Nothing of the service's goes there, the length is
    // announced, and the form carries the signed fields in the completion's order, then the file.
    const auto& storage = requests[1];
    EXPECT_EQ(storage.target, "/storage/upload");
    EXPECT_FALSE(headerOf(storage, "Authorization") || headerOf(storage, "Transfer-Encoding"));
    EXPECT_EQ(headerOf(storage, "Content-Length"), std::to_string(storage.body.size()));
    EXPECT_EQ(requests[2].target, "/api/upload/complete");
    expectServiceHeaders(requests[2]);
    const co::Value complete = co::Value::parse(requests[2].body);
    ASSERT_EQ(complete.size(), 1U);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [name, value] : complete.at("signature").items())
        fields.emplace_back(name, value.get<std::string>());
    EXPECT_GE(fields.size(), 2U);
    EXPECT_TRUE(storage.body == formText(boundaryOf(storage), fields, "a.jpg", "image/jpeg", bytes))
        << "the form differs";

    EXPECT_EQ(log_.startingWith("Filesize: "), std::vector<std::string>{"Filesize: 2048"});
    EXPECT_EQ(log_.startingWith("Upload Sign Response: ").size(), 1U);
    EXPECT_EQ(log_.startingWith("Response: "), std::vector<std::string>{"Response: "});
    EXPECT_EQ(log_.startingWith("Upload Progress: ").back(), "Upload Progress: 1.000000");
}

// The form follows the signature (order, text of every value, content type); names are escaped
// in the form and sent unchanged for signing.
TEST_F(UploadPipeline, SignatureAndNameBecomeTheFormAndTheCompletion) {
    const std::string name = "we\"ird\r\nname.jpg";
    const std::string signature =
        R"({"zeta": "t", "Content-Type": "image/png", "alpha": 300, "shape": {"a": 1}, "ratio": 2.5, "na\"me": "q"})";
    // A storage endpoint that reads any well-formed form and keeps nothing.
    server_->setFault("sign", {.status = 200,
                               .body = R"({"postEndpoint": ")" + server_->origin() +
                                       R"(/_bench/discard", "signature": )" + signature + "}"});
    upload(write(name, "abc"));

    const auto storage = requestsTo("/_bench/discard").at(0);
    EXPECT_EQ(storage.body, formText(boundaryOf(storage),
                                     {{"zeta", "t"},
                                      {"Content-Type", "image/png"},
                                      {"alpha", "300"},
                                      {"shape", ""},
                                      {"ratio", ""},
                                      {"na%22me", "q"}},
                                     "we%22ird%0D%0Aname.jpg", "image/png", "abc"));
    EXPECT_EQ(requestsTo("/api/upload/complete").at(0).body,
              R"({"signature":{"zeta":"t","Content-Type":"image/png","alpha":"300","shape":"","ratio":"",)"
              R"("na\"me":"q"}})");

    // Signed again by the service itself, whose answer does not matter here.
    server_->clearFaults();
    upload(write(name, "abc"));
    EXPECT_EQ(co::Value::parse(requestsTo("/api/upload/sign/lightroom").back().body).at("fileName"), name);
}

// Each step's failures and the reason the file is given for them, against the local service's
// faults; a completion answered with an empty 204 publishes. `reached` counts the steps that got a
// request: nothing goes to the storage without a usable signing, nothing is completed after a
// refused upload. "HOSTPORT" in a body stands for the local service's address. Every step against
// every fault is in the fault matrix.
TEST_F(UploadPipeline, EachStepFailsTheFileWithItsReason) {
    const devserver::Fault dropped{.action = devserver::FaultAction::dropBefore};
    const auto answer = [](int status, std::string body) {
        return devserver::Fault{.status = status, .body = std::move(body)};
    };
    const std::string unusable = "the service's answer could not be used";
    // Route, fault, reason (empty: published), steps reached.
    for (auto [route, fault, reason, reached] :
         std::vector<std::tuple<std::string, devserver::Fault, std::string, int>>{
             {"sign", dropped, "no answer from the service", 1},
             {"sign", answer(401, R"({"message": "Unauthenticated."})"), "the service refused the file: 401", 1},
             {"sign", answer(200, "<html>"), unusable, 1},
             {"sign", answer(200, R"({"postEndpoint": 7, "signature": {}})"), unusable, 1},
             {"sign", answer(200, R"({"postEndpoint": "http://127.0.0.1:1/", "signature": "s"})"), unusable, 1},
             {"sign",
              answer(200, R"({"postEndpoint": "http://127.0.0.1:1/", "signature": {"Content-Type": "a\r\nX: 1"}})"),
              "the signed content type is invalid", 1},
             {"sign", answer(200, R"({"postEndpoint": "http://u:p@HOSTPORT/_bench/discard", "signature": {"k": "v"}})"),
              "the storage address carries credentials", 1},
             {"storage", dropped, "no answer from the storage", 2},
             {"complete", dropped, "no answer from the service when completing", 3},
             {"complete", answer(500, "{}"), "the service refused the completion: 500", 3},
             {"complete", answer(204, ""), "", 3}}) {
        SCOPED_TRACE(route + " answered " + fault.body);
        if (const auto at = fault.body.find("HOSTPORT"); at != std::string::npos)
            fault.body.replace(at, 8, server_->origin().substr(std::string_view("http://").size()));
        server_->clearFaults();
        server_->clearRecordedRequests();
        server_->setFault(route, fault);
        const UploadOutcome outcome = upload(write("a.jpg", patternBytes(4096)));
        EXPECT_EQ(outcome.published, reason.empty());
        EXPECT_EQ(outcome.reason, reason);
        EXPECT_EQ(!requestsTo("/storage/").empty() || !requestsTo("/_bench/").empty(), reached >= 2);
        EXPECT_EQ(!requestsTo("/api/upload/complete").empty(), reached == 3);
    }
}

// Where the form may go, for a service reached over http or https: only an absolute web address,
// without credentials, and not in clear text under an https service. That the upload asks is shown
// by the step EndpointWithCredentials; the session itself refuses other schemes (HttpSession).
TEST(StorageAddress, IsRefusedWithTheReasonItFails) {
    const std::string credentials = "the storage address carries credentials";
    const std::string clear = "the storage address is not encrypted";
    for (const auto& [origin, endpoint, problem] :
         std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
             {"https://gv.test", "https://s.test/up", std::nullopt},
             {"http://127.0.0.1:1", "http://127.0.0.1:2/up", std::nullopt},
             {"http://127.0.0.1:1", "https://s.test/up", std::nullopt},
             {"https://gv.test", "http://s.test/up", clear},
             {"HTTPS://gv.test", "Http://s.test/up", clear},
             {"https://gv.test", "ftp://s.test/up", "the storage address is not http or https"},
             {"http://127.0.0.1:1", "http://user:pass@127.0.0.1:2/up", credentials},
             {"https://gv.test", "https://user@s.test/up", credentials},
             {"https://gv.test", "https://:@s.test", credentials},
             {"https://gv.test", "https://s.test/a@b?c=@d#@e", std::nullopt},
             {"https://gv.test", "https://s.test?x=@y", std::nullopt}})
        EXPECT_EQ(storageAddressProblem(origin, endpoint), problem) << origin << " " << endpoint;
}

TEST_F(UploadPipeline, UnreadableFileFailsBeforeAnyRequest) {
    std::filesystem::create_directory(dir_.path() / "folder.jpg");
    ASSERT_EQ(::mkfifo((dir_.path() / "pipe.jpg").c_str(), 0600), 0);
    for (const std::string name : {"missing.jpg", "folder.jpg", "pipe.jpg"})
        EXPECT_FALSE(upload((dir_.path() / name).string()).published) << name;
    EXPECT_TRUE(server_->recordedRequests().empty());
    EXPECT_EQ(log_.startingWith("Error: ").size(), 3U);
}

// A file rewritten between signing and sending no longer matches what was signed.
TEST_F(UploadPipeline, FileThatChangesSizeAfterSigningIsNotCompleted) {
    for (const bool grow : {true, false}) {
        const std::string path = write("moving.jpg", patternBytes(8192));
        log_.onLine([&](std::string_view line) {
            if (line == "Upload Sign Response: Success")
                grow ? void(std::ofstream(path, std::ios::app) << "more") : std::filesystem::resize_file(path, 100);
        });
        EXPECT_FALSE(upload(path).published) << (grow ? "grown" : "shrunk");
        log_.onLine({});
    }
    EXPECT_TRUE(requestsTo("/api/upload/complete").empty());
}

// Hundreds of MiB arrive byte for byte, with a handful of rising progress lines, and the process
// does not grow by the file's size. Skip with GALVORIA_SKIP_LARGE_UPLOAD=1.
TEST_F(UploadPipeline, LargeFileArrivesIntactInConstantMemory) {
    if (const char* skip = std::getenv("GALVORIA_SKIP_LARGE_UPLOAD"); skip != nullptr && *skip != '\0')
        GTEST_SKIP() << "GALVORIA_SKIP_LARGE_UPLOAD is set";
    const auto path = dir_.path() / "large.tif";
    const std::string block = patternBytes(1U << 20U, 7);
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 320; ++i) out << block << i;  // no two blocks alike
    }
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const UploadOutcome outcome = upload(path.string());
    ::getrusage(RUSAGE_SELF, &after);
    ASSERT_TRUE(outcome.published) << outcome.reason;
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64L * 1024L) << "peak memory (KiB) grew with the file";

    std::vector<std::filesystem::path> stored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path() / "storage"))
        if (entry.is_regular_file()) stored.push_back(entry.path());
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(std::system(("cmp -s '" + path.string() + "' '" + stored[0].string() + "'").c_str()), 0)
        << "the stored bytes differ";
    const auto progress = log_.startingWith("Upload Progress: ");
    EXPECT_LE(progress.size(), 100U);
    EXPECT_EQ(std::ranges::adjacent_find(progress, std::greater_equal<>()), progress.end()) << "not always rising";
    EXPECT_EQ(progress.back(), "Upload Progress: 1.000000");
}

}  // namespace
}  // namespace galvoria::publishing::testing
