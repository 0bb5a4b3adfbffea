/*
 * Runs curl as a child process writing to files in the client's own folder, then gathers them into
 * one result.
 */
#include "support/curl_client.hpp"

#include "support/client_processes.hpp"
#include "support/processes.hpp"
#include "support/relay.hpp"

#include <cstdlib>
#include <sstream>

namespace relay_test {

// `dir_` is declared before `program_`, so the folder exists when the copy is made.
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
    // The files are complete only once curl has exited; runs of one client share their names, so
    // they must not overlap.
    result.exitCode = child.wait();
    result.body = readFile(out);
    result.headers = readFile(headers);
    result.trace = readFile(err);
    return result;
}

int lastStatus(const std::string& headers) {
    // Each status line replaces the last, so heads of 100 and then 200 give 200; without one the
    // result stays 0.
    int status = 0;
    std::istringstream in(headers);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("HTTP/", 0) == 0) status = std::atoi(line.substr(line.find(' ') + 1).c_str());
    return status;
}

}  // namespace relay_test
