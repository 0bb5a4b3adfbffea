#pragma once
// All of the test support library at once, for code written before it was
// split by role (the process check's test helpers include this). New tests
// include the role headers they use instead:
//   files.hpp       temporary folders, whole files, test bytes, SHA-256
//   processes.hpp   child processes, finding programs, pipes
//   sockets.hpp     descriptors, loopback listeners, free ports
//   sanitizer.hpp   sanitizer reports in a program's log
//   relay.hpp       the relay program under test
//   curl_client.hpp the curl command line as the client
//   nginx.hpp       nginx as the upstream
//   test_ca.hpp     a private CA and a server certificate
//   raw_upstream.hpp in-test upstreams that read and write plain bytes
//   tls_client.hpp  a raw TLS client in the test's own process
//
// The system headers below are the ones this file used to bring in; code
// that includes it may still lean on them.

#include "support/basics.hpp"
#include "support/curl_client.hpp"
#include "support/files.hpp"
#include "support/nginx.hpp"
#include "support/processes.hpp"
#include "support/raw_upstream.hpp"
#include "support/relay.hpp"
#include "support/sanitizer.hpp"
#include "support/sockets.hpp"
#include "support/test_ca.hpp"
#include "support/tls_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;
