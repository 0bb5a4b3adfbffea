#pragma once
// What each platform supplies to the client check: a lookup of the process
// at the client end of one connection, done in whatever shape suits the
// platform and judged by the one rule, isAllowedImage (lookups.hpp), on the
// executable of each owner it finds. One source file per platform
// implements these.
//
// - Windows: the owner table names one process for the connection, the
//   socket's creator, for the connection's life; its image name is read and
//   judged (admitsConnection). The admitted owner's process handle is kept,
//   and later requests are admitted while that process runs.
// - Linux: one sock_diag query finds the client's socket; the processes
//   holding it are found under /proc, and each one's executable is read
//   through the same open /proc/<pid> directory. The connection is
//   admitted when any holder passes. The holder found is remembered for the
//   connection's later requests.

#include "procid/connection.hpp"

#include <memory>

namespace procid {

// What a platform keeps about one connection's client between the
// connection's requests. Each provider defines it. One call at a time.
struct ClientOwner;
struct ClientOwnerDeleter {
    void operator()(ClientOwner* owner) const noexcept;
};
using ClientOwnerPtr = std::unique_ptr<ClientOwner, ClientOwnerDeleter>;

// Makes no system call: nothing is looked up yet.
ClientOwnerPtr newClientOwner(const Connection& connection);

// A cheap check, fit for the event-loop thread (a few system calls): true
// when what is known about the owner shows an admitted client now. false
// means only "not shown this way": run fullCheck.
bool quickAdmit(ClientOwner& owner);

// The full check: true when the client is admitted. It may take
// milliseconds (on Linux it may walk all of /proc): run it off the
// event-loop thread. A refusal comes only from here.
bool fullCheck(ClientOwner& owner);

}  // namespace procid
