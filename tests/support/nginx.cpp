#include "support/nginx.hpp"

#include "support/sockets.hpp"

namespace relay_test {

Nginx::Nginx(const fs::path& root, const std::string& listenExtra, const std::string& serverExtra) {
    // nginx's workers drop to an unprivileged user: they must be able to
    // read what they serve.
    auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
    fs::permissions(root, readable);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        fs::permissions(entry.path(), readable, fs::perm_options::add);
    fs::permissions(dir_.path(), readable);  // for the workers' temporary files
    port_ = freePort();
    fs::path p = dir_.path();
    std::string conf =
        "daemon off;\nworker_processes 1;\npid " + (p / "nginx.pid").string() + ";\n" + "error_log " +
        (p / "error.log").string() + ";\n" +
        "events { worker_connections 256; }\n"
        "http {\n"
        "  log_format relay '$request|$server_protocol|$connection|$status|$remote_user|$http_authorization';\n"
        "  access_log " +
        (p / "access.log").string() +
        " relay;\n"
        "  client_body_temp_path " +
        (p / "body").string() +
        ";\n"
        "  proxy_temp_path " +
        (p / "proxy").string() +
        ";\n"
        "  fastcgi_temp_path " +
        (p / "fastcgi").string() +
        ";\n"
        "  uwsgi_temp_path " +
        (p / "uwsgi").string() +
        ";\n"
        "  scgi_temp_path " +
        (p / "scgi").string() +
        ";\n"
        "  keepalive_requests 1000;\n"
        "  client_max_body_size 0;\n"
        "  server {\n"
        "    listen 127.0.0.1:" +
        std::to_string(port_) + " " + listenExtra +
        ";\n"
        "    root " +
        root.string() + ";\n" + serverExtra + "  }\n}\n";
    writeFile(p / "nginx.conf", conf);
    auto nginx = findProgram("nginx");
    require(!nginx.empty(), "finding nginx");
    child_ =
        spawn(nginx, {"-p", p.string(), "-c", (p / "nginx.conf").string()}, Redirect{{}, p / "stdout", p / "stderr"});
    require(waitForPort(port_), "nginx start-up: " + readFile(p / "stderr") + readFile(p / "error.log"));
}

std::string Nginx::accessLog() const { return readFile(dir_ / "access.log"); }

std::string Nginx::accessLogWith(const std::string& text, std::chrono::milliseconds limit) const {
    return readFileWith(dir_ / "access.log", text, limit);
}

}  // namespace relay_test
