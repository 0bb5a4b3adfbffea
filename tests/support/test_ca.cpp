/*
 * Makes a CA and a server certificate by running the openssl program in a temporary folder. The
 * constructor's steps build on each other: the CA's key and certificate, then the server's key and
 * request, then the signing that needs them all. A step whose openssl exits with anything but 0
 * fails its require.
 */
#include "support/test_ca.hpp"

#include "support/processes.hpp"

namespace relay_test {

TestCa::TestCa(const std::string& altNames) {
    auto openssl = findProgram("openssl");
    require(!openssl.empty(), "finding openssl");
    // Each CA's name is its own: a chain engine that looks issuers up by
    // name (Wine's) never takes another test's CA for this one.
    const std::string subject = "/CN=Relay Test CA " + dir_.path().filename().string();
    run(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", subject, "-keyout",
                  (dir_ / "ca.key").string(), "-out", caFile().string()});
    // Signing a request does not copy extensions by default, so the subjectAltName comes in
    // through this file.
    writeFile(dir_ / "ext.cnf", "subjectAltName=" + altNames + "\n");
    run(openssl, {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", keyFile().string(),
                  "-out", (dir_ / "server.csr").string()});
    run(openssl, {"x509", "-req", "-in", (dir_ / "server.csr").string(), "-CA", caFile().string(), "-CAkey",
                  (dir_ / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile", (dir_ / "ext.cnf").string(),
                  "-out", certFile().string()});
}

// The first call builds the folder and later calls return it as it is; rehash adds the hash-based
// name by which OpenSSL looks up a CA.
fs::path TestCa::caDirectory() {
    const fs::path directory = dir_ / "trusted";
    if (fs::exists(directory)) return directory;
    fs::create_directory(directory);
    fs::copy_file(caFile(), directory / "ca.pem");
    run(findProgram("openssl"), {"rehash", directory.string()});
    return directory;
}

void TestCa::run(const fs::path& program, const std::vector<std::string>& args) {
    Child child = spawn(program, args, Redirect{{}, dir_ / "openssl.out", dir_ / "openssl.err"});
    require(child.wait() == 0, "openssl " + args.front());
}

}  // namespace relay_test
