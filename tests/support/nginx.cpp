/*
 * Writes a one-server nginx configuration into a temporary directory, starts nginx on it and waits
 * for its port before the constructor returns. The pid, logs and temporary paths all point into
 * that directory, which is also where the log readers look. The process belongs to the child
 * member, so it is stopped and reaped together with the object.
 */
#include "support/nginx.hpp"

#include "support/sockets.hpp"

namespace relay_test {

Nginx::Nginx(const fs::path& root, const std::string& listenExtra, const std::string& serverExtra) {
    // nginx's workers drop to an unprivileged user: they must be able to
    // read what they serve.
    auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
    // The root's mode is replaced by 0755, while entries below it only gain bits: a file with 0600
    // ends up as 0755.
    fs::permissions(root, readable);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        fs::permissions(entry.path(), readable, fs::perm_options::add);
    fs::permissions(dir_.path(), readable);  // for the workers' temporary files
    port_ = freePort();
    fs::path p = dir_.path();
    // Every file nginx writes goes into its own directory.
    const auto in = [&p](const char* name) { return (p / name).string(); };
    // Without "daemon off" nginx would fork into the background and its first process would exit,
    // leaving the child member with a pid that no longer stands for the server.
    std::string conf = "daemon off;\nworker_processes 1;\n";
    conf += "pid " + in("nginx.pid") + ";\n";
    conf += "error_log " + in("error.log") + ";\n";
    conf += "events { worker_connections 256; }\n";
    conf += "http {\n";
    // $connection is nginx's serial number for the connection, so two log lines with the same
    // number show that a connection was reused.
    conf += "  log_format relay '$request|$server_protocol|$connection|$status|$remote_user|$http_authorization';\n";
    conf += "  access_log " + in("access.log") + " relay;\n";
    conf += "  client_body_temp_path " + in("body") + ";\n";
    conf += "  proxy_temp_path " + in("proxy") + ";\n";
    conf += "  fastcgi_temp_path " + in("fastcgi") + ";\n";
    conf += "  uwsgi_temp_path " + in("uwsgi") + ";\n";
    conf += "  scgi_temp_path " + in("scgi") + ";\n";
    conf += "  keepalive_requests 1000;\n";
    // Zero turns the size check off; nginx would otherwise answer bodies over its 1 MB default
    // with 413.
    conf += "  client_max_body_size 0;\n";
    conf += "  server {\n";
    conf += "    listen 127.0.0.1:" + std::to_string(port_) + " " + listenExtra + ";\n";
    // The extra text is inserted verbatim, so its directives must bring their own semicolons.
    conf += "    root " + root.string() + ";\n" + serverExtra;
    conf += "  }\n}\n";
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
