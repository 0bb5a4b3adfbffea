#pragma once
// The curl command line as the relay's client, run from a copy whose file
// name the relay's client check accepts.

#include "support/basics.hpp"
#include "support/files.hpp"

#include <string>
#include <vector>

namespace relay_test {

struct CurlResult {
    int exitCode = -1;
    std::string body;     // standard output
    std::string headers;  // the received heads (-D)
    std::string trace;    // standard error (-v)
};

class CurlClient {
public:
    CurlClient();
    const fs::path& program() const { return program_; }
    const fs::path& dir() const { return dir_.path(); }

    // Runs curl with -sS -k -D, the access token, and `args`.
    CurlResult run(const std::vector<std::string>& args, bool withToken = true) const;

private:
    TempDir dir_;
    fs::path program_;
};

// The status of the last head in curl's -D output.
int lastStatus(const std::string& headers);

}  // namespace relay_test
