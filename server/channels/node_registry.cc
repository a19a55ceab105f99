#include "server/channels/node_registry.h"

#include <algorithm>

namespace server {

std::vector<const void*> NodeRegistry::Add(const lib::ClientPtr& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(Entry{conn, std::string()});
  std::vector<const void*> listing;
  listing.reserve(entries_.size());
  for (const Entry& e : entries_) listing.push_back(e.conn.get());
  return listing;
}

bool NodeRegistry::Name(const lib::ClientPtr& conn, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Entry& e : entries_) {
    if (e.conn != conn) continue;
    if (!e.id.empty()) return false;
    e.id = id;
    return true;
  }
  return false;
}

std::string NodeRegistry::IdOf(const lib::ClientPtr& conn) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& e : entries_) {
    if (e.conn == conn) return e.id;
  }
  return std::string();
}

void NodeRegistry::Remove(const lib::ClientPtr& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.conn == conn; });
  if (it != entries_.end()) entries_.erase(it);
}

lib::ClientPtr NodeRegistry::Find(std::string_view id) const {
  if (id.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  lib::ClientPtr plaintext;
  for (const Entry& e : entries_) {
    if (e.id != id) continue;
    if (e.conn->Conn().Authenticated()) return e.conn;
    if (!plaintext) plaintext = e.conn;
  }
  return plaintext;
}

std::vector<std::string> NodeRegistry::Ids() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.id);
  return out;
}

std::vector<lib::ClientPtr> NodeRegistry::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<lib::ClientPtr> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.conn);
  return out;
}

}  // namespace server
