#pragma once
// A private CA and a server certificate it signed for 127.0.0.1 and
// localhost (or the names given), made with the openssl command line in a
// temporary folder.

#include "support/basics.hpp"
#include "support/files.hpp"

#include <string>
#include <vector>

namespace relay_test {

class TestCa {
public:
    // `altNames`: the server certificate's subjectAltName, as openssl writes it.
    explicit TestCa(const std::string& altNames = "IP:127.0.0.1,DNS:localhost");
    fs::path caFile() const { return dir_ / "ca.pem"; }
    fs::path certFile() const { return dir_ / "server.pem"; }
    fs::path keyFile() const { return dir_ / "server.key"; }
    // A folder holding the CA alone, by its hashed name (for SSL_CERT_DIR).
    fs::path caDirectory();

private:
    void run(const fs::path& program, const std::vector<std::string>& args);
    TempDir dir_;
};

}  // namespace relay_test
