// The web application's gate reached through FastCGI pools.
//
// A gate command of the forms
//   fcgi://HOST:PORT/path/to/script.php
//   fcgi+unix:/path/to/pool.sock/path/to/script.php
// (several separated by white space, used in turn) makes every gate call one
// FastCGI responder request: SCRIPT_FILENAME is the script, the call's
// arguments are the parameters VELTO_ARGC and VELTO_ARG1..VELTO_ARGn, stdin
// is empty. The body of the response's standard output is the gate's
// output; its standard error is read and dropped, except that it is quoted
// in the failure of a call. A "Status:" of 400 or more, a FastCGI failure
// and an unreachable pool fail the call. In the Unix form the socket path
// ends with the first path component that ends in ".sock".
//
// FcgiGatePool keeps connections open (FCGI_KEEP_CONN) and bounds the
// requests in flight per address (the pool holds a worker of the
// application for every open connection, so the bound stays below its
// number of workers). Calls wait for a free place in the order they came;
// each call goes to the next address in turn that has one free, and on to
// the others when that address cannot be reached. A broken connection is
// dropped and a new one opened by the next call.
//
// Thread-safe: the pool's lock guards its idle connections and counters;
// connecting and requests run outside it.
#ifndef VELTO_SERVER_GATE_FCGI_H_
#define VELTO_SERVER_GATE_FCGI_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/status.h"
#include "lib/base/thread_annotations.h"
#include "server/fcgi_client.h"
#include "server/gate_slots.h"

namespace server {

struct FcgiTarget {
  FcgiEndpoint endpoint;
  std::string script;
};

// True when `gate_cmd` names FastCGI pools rather than a program.
bool IsFcgiGate(std::string_view gate_cmd);
base::Result<std::vector<FcgiTarget>> ParseFcgiGate(std::string_view gate_cmd);

// The parameters of one gate call; `env` entries "NAME=value" are added as
// parameters (bare names, which unset a spawned gate's variable, add none).
FcgiParams FcgiGateParams(const std::string& script, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {});

class FcgiGatePool {
 public:
  FcgiGatePool(std::vector<FcgiTarget> targets, size_t per_address);
  FcgiGatePool(const FcgiGatePool&) = delete;
  FcgiGatePool& operator=(const FcgiGatePool&) = delete;

  // One call; the body of its output (at most `max_output` bytes) or why it
  // failed, with the body of a failed response after the reason.
  struct Reply {
    std::string body;
    base::Status status;
  };
  Reply Call(const std::vector<std::string>& args, size_t max_output,
             const std::vector<std::string>& env = {});

  void SetPerAddress(size_t per_address) EXCLUDES(mu_);

 private:
  struct Target {
    size_t busy = 0;                   // requests in flight
    std::vector<FcgiConnection> idle;  // open and waiting for a request
  };
  // Picks the next target in turn with a free place and takes an idle
  // connection of it if there is one. -1 when every place is taken.
  int Take(std::vector<bool>& tried, FcgiConnection& conn) EXCLUDES(mu_);
  void Give(int target, FcgiConnection conn, bool keep) EXCLUDES(mu_);

  GateSlots slots_;
  base::Mutex mu_;
  const std::vector<FcgiTarget> where_;          // fixed at construction
  std::vector<Target> targets_ GUARDED_BY(mu_);  // one per address, as where_
  size_t per_address_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;  // where the next turn starts
};

// The process's pool for `gate_cmd`, made on its first call; an error for a
// gate command that does not parse.
base::Result<FcgiGatePool*> FcgiPoolFor(const std::string& gate_cmd);

// Requests in flight per address for every pool, now and later (default 4).
void SetFcgiPerAddress(size_t per_address);

}  // namespace server

#endif  // VELTO_SERVER_GATE_FCGI_H_
