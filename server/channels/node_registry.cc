#include "server/channels/node_registry.h"

namespace server {

std::vector<const void*> NodeRegistry::Add(const lib::ClientPtr& conn) {
  base::MutexLock lock(&mu_);
  const uint64_t seq = next_seq_++;
  by_seq_.emplace(seq, Entry{conn, std::string()});
  seq_of_.emplace(conn.get(), seq);
  std::vector<const void*> listing;
  listing.reserve(by_seq_.size());
  for (const auto& [s, e] : by_seq_) listing.push_back(e.conn.get());
  return listing;
}

bool NodeRegistry::Name(const lib::ClientPtr& conn, const std::string& id) {
  base::MutexLock lock(&mu_);
  auto at = seq_of_.find(conn.get());
  if (at == seq_of_.end()) return false;
  Entry& e = by_seq_.at(at->second);
  if (!e.id.empty()) return false;
  e.id = id;
  if (!id.empty()) {
    Named& named = by_id_[id];
    (conn->Conn().Authenticated() ? named.authenticated : named.plaintext)
        .emplace(at->second, conn);
  }
  return true;
}

std::string NodeRegistry::IdOf(const lib::ClientPtr& conn) const {
  base::MutexLock lock(&mu_);
  auto at = seq_of_.find(conn.get());
  return at == seq_of_.end() ? std::string() : by_seq_.at(at->second).id;
}

void NodeRegistry::Remove(const lib::ClientPtr& conn) {
  base::MutexLock lock(&mu_);
  auto at = seq_of_.find(conn.get());
  if (at == seq_of_.end()) return;
  const uint64_t seq = at->second;
  auto entry = by_seq_.find(seq);
  if (!entry->second.id.empty()) {
    auto named = by_id_.find(entry->second.id);
    named->second.authenticated.erase(seq);
    named->second.plaintext.erase(seq);
    if (named->second.empty()) by_id_.erase(named);
  }
  by_seq_.erase(entry);
  seq_of_.erase(at);
}

lib::ClientPtr NodeRegistry::Find(std::string_view id) const {
  if (id.empty()) return nullptr;
  base::MutexLock lock(&mu_);
  auto named = by_id_.find(id);
  if (named == by_id_.end()) return nullptr;
  const Named& n = named->second;
  return !n.authenticated.empty() ? n.authenticated.begin()->second : n.plaintext.begin()->second;
}

std::vector<std::string> NodeRegistry::Ids() const {
  base::MutexLock lock(&mu_);
  std::vector<std::string> out;
  out.reserve(by_seq_.size());
  for (const auto& [seq, e] : by_seq_) out.push_back(e.id);
  return out;
}

std::vector<lib::ClientPtr> NodeRegistry::Connections() const {
  base::MutexLock lock(&mu_);
  std::vector<lib::ClientPtr> out;
  out.reserve(by_seq_.size());
  for (const auto& [seq, e] : by_seq_) out.push_back(e.conn);
  return out;
}

}  // namespace server
