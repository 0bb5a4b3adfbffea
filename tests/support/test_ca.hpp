#pragma once
// A private CA and a server certificate it signed for 127.0.0.1 and
// localhost, made with the openssl command line in a temporary folder.

#include "support/basics.hpp"
#include "support/files.hpp"

#include <string>
#include <vector>

namespace relay_test {

class TestCa {
public:
    TestCa();
    fs::path caFile() const { return dir_ / "ca.pem"; }
    fs::path certFile() const { return dir_ / "server.pem"; }
    fs::path keyFile() const { return dir_ / "server.key"; }

private:
    void run(const fs::path& program, const std::vector<std::string>& args);
    TempDir dir_;
};

}  // namespace relay_test
