// The node registry: every open node connection, in connection order, with
// the identifier its node gave it. The node channel adds, names and removes
// entries; the command channel looks a node up by identifier to route a
// line to it.
//
// A connection is named once, by the first node message that carries a
// non-empty "Address"; several connections may carry the same identifier
// (a node that reconnects before its old connection has been noticed
// gone), and then the earliest of them is the routing target; the earliest
// TLS connection goes before every plaintext one, so where both kinds are
// served a claim in plaintext cannot take a certified node's lines.
//
// Lookups by identifier and by connection take constant time whatever the
// number of connections; only the listing and the test views walk them all.
//
// Threads: every method is safe from any thread; the registry owns its lock
// and never does I/O while holding it. Connections handed out stay valid
// however long the caller keeps them (shared ownership).
#ifndef VELTO_SERVER_CHANNELS_NODE_REGISTRY_H_
#define VELTO_SERVER_CHANNELS_NODE_REGISTRY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/tcp_server.h"

namespace server {

class NodeRegistry {
 public:
  // Adds an unnamed connection; returns every connection (this one last)
  // in connection order, as the console listing shows them.
  std::vector<const void*> Add(const lib::ClientPtr& conn);

  // Gives `conn` the identifier `id` unless it already has one; true when
  // it was still unnamed. An empty `id` leaves it unnamed, so a later
  // message may still name it.
  bool Name(const lib::ClientPtr& conn, const std::string& id);

  // The identifier of `conn`: empty while unnamed or when unknown.
  std::string IdOf(const lib::ClientPtr& conn) const;

  void Remove(const lib::ClientPtr& conn);

  // The routing target for `id` (see above); null when there is none. The
  // empty identifier is nobody's.
  lib::ClientPtr Find(std::string_view id) const;

  // Identifiers in connection order, "" for unnamed connections.
  std::vector<std::string> Ids() const;
  // Connections in connection order.
  std::vector<lib::ClientPtr> Connections() const;

 private:
  struct Entry {
    lib::ClientPtr conn;
    std::string id;
  };
  // The connections of one identifier by connection order, those that
  // were authenticated when they were named apart.
  struct Named {
    std::map<uint64_t, lib::ClientPtr> authenticated;
    std::map<uint64_t, lib::ClientPtr> plaintext;
    bool empty() const { return authenticated.empty() && plaintext.empty(); }
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  mutable base::Mutex mu_;
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Entry> by_seq_ GUARDED_BY(mu_);  // connection order
  std::unordered_map<const lib::TCPClientInfo*, uint64_t> seq_of_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Named, TextHash, std::equal_to<>> by_id_ GUARDED_BY(mu_);
};

}  // namespace server

#endif  // VELTO_SERVER_CHANNELS_NODE_REGISTRY_H_
