#include "support/curl_client.hpp"

#include "support/processes.hpp"
#include "support/relay.hpp"

#include <cstdlib>
#include <sstream>

namespace relay_test {

fs::path clientCopy(const std::string& program, const fs::path& dir) {
    fs::path from = findProgram(program);
    require(!from.empty(), "finding " + program);
    fs::path to = dir / ("quorvantelix-" + program);
    if (!fs::exists(to)) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms::owner_all);
    }
    return to;
}

CurlClient::CurlClient() : program_(clientCopy("curl", dir_.path())) {}

CurlResult CurlClient::run(const std::vector<std::string>& args, bool withToken) const {
    fs::path out = dir_ / "out", headers = dir_ / "headers", err = dir_ / "err";
    std::vector<std::string> all{"-sS", "-k", "-D", headers.string()};
    if (withToken) {
        all.push_back("-H");
        all.push_back(std::string("X-Asset-Tag: ") + Relay::kToken);
    }
    all.insert(all.end(), args.begin(), args.end());
    Child child = spawn(program_, all, Redirect{{}, out, err});
    CurlResult result;
    result.exitCode = child.wait();
    result.body = readFile(out);
    result.headers = readFile(headers);
    result.trace = readFile(err);
    return result;
}

int lastStatus(const std::string& headers) {
    int status = 0;
    std::istringstream in(headers);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("HTTP/", 0) == 0) status = std::atoi(line.substr(line.find(' ') + 1).c_str());
    return status;
}

}  // namespace relay_test
