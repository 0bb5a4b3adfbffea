// The whole program with curl as the client: copies of the curl binary under
// different names ask the proxy for the same thing; only a file name with
// the word gets through to the upstream.

#include "support/client_processes.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/raw_upstream.hpp"
#include "support/relay.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace relay_test {
namespace {

const char* const token = "e2e-token";
const std::string upstreamBody = RecordingUpstream::kBody;

class ProcidEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        const char* proxy = std::getenv("PROXY_BIN");
        if (proxy == nullptr || *proxy == '\0') GTEST_SKIP() << "PROXY_BIN is not set";
        curl_ = findProgram("curl");
        if (curl_.empty()) GTEST_SKIP() << "curl is not installed";
        // The relay fixture also fails the test on a sanitizer report in
        // the program's log.
        proxy_.emplace("http://127.0.0.1:" + std::to_string(upstream_.port()) + "/base", std::vector<std::string>{},
                       token);
        port_ = proxy_->port();
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

    // Each transfer prints its body, then "|status|new connections".
    std::string fetch(const fs::path& client, const std::vector<std::string>& urls, const std::string& tag = token) {
        std::vector<std::string> args{"-k", "-s", "-H", "X-Asset-Tag: " + tag, "-w", "|%{http_code}|%{num_connects}\n"};
        args.insert(args.end(), urls.begin(), urls.end());
        return outputOf(client, args);
    }

    fs::path clientNamed(const std::string& relative) { return copyProgram(curl_, dir_.path() / relative); }

    int upstreamRequests() const { return static_cast<int>(upstream_.heads().size()); }

    TempDir dir_;
    fs::path curl_;
    std::function<void()> onUpstreamRequest_;
    RecordingUpstream upstream_{[this] {
        if (onUpstreamRequest_) std::exchange(onUpstreamRequest_, nullptr)();
    }};
    std::uint16_t port_ = 0;
    std::optional<Relay> proxy_;
};

TEST_F(ProcidEndToEnd, OnlyAClientNamedWithTheWordReachesTheUpstream) {
    const struct {
        const char* name;
        std::string expected;
    } cases[] = {
        {"QuorvanTelix-client", upstreamBody + "|200|1\n"},
        {"curl", "Forbidden Process\n|403|1\n"},
        {"quorvantelix/client", "Forbidden Process\n|403|1\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(fetch(clientNamed(c.name), {url("/x?q=1")}), c.expected) << c.name;
    EXPECT_EQ(upstreamRequests(), 1);
}

TEST_F(ProcidEndToEnd, TheTokenIsCheckedFirst) {
    EXPECT_EQ(fetch(clientNamed("QuorvanTelix-client"), {url("/x")}, "wrong"), "Forbidden\n|403|1\n");
    EXPECT_EQ(fetch(clientNamed("curl"), {url("/x")}, "wrong"), "Forbidden\n|403|1\n");
}

// Two requests on one connection: the executable is renamed while the first
// is at the upstream, and the second request is refused.
TEST_F(ProcidEndToEnd, EveryRequestOnAKeepAliveConnectionIsChecked) {
    const fs::path client = clientNamed("QuorvanTelix-client");
    onUpstreamRequest_ = [&] { fs::rename(client, dir_.path() / "renamed"); };
    EXPECT_EQ(fetch(client, {url("/first"), url("/second")}),
              upstreamBody + "|200|1\n" + "Forbidden Process\n|403|0\n");
    EXPECT_EQ(upstreamRequests(), 1);
}

}  // namespace
}  // namespace relay_test
