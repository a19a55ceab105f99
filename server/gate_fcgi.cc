#include "server/gate_fcgi.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "lib/base/status.h"

namespace server {
namespace {

constexpr std::string_view kTcpScheme = "fcgi://";
constexpr std::string_view kUnixScheme = "fcgi+unix:";
constexpr auto kConnectTimeout = std::chrono::seconds(5);
// A gate call that takes longer than this is taken for a lost one, so that
// a stopped application cannot hold the node's connection for ever.
constexpr auto kCallTimeout = std::chrono::seconds(120);
constexpr size_t kStderrQuoted = 512;

base::Mutex pools_mu;
size_t per_address_setting GUARDED_BY(pools_mu) = 4;

std::map<std::string, std::unique_ptr<FcgiGatePool>, std::less<>>& Pools() {
  static auto* pools = new std::map<std::string, std::unique_ptr<FcgiGatePool>, std::less<>>;
  return *pools;
}

base::Result<FcgiTarget> ParseOne(std::string_view text) {
  auto bad = [&](const char* why) {
    return base::Status::Error("gate address " + std::string(text) + ": " + why);
  };
  FcgiTarget t;
  std::string_view rest;
  if (text.substr(0, kUnixScheme.size()) == kUnixScheme) {
    rest = text.substr(kUnixScheme.size());
    for (size_t slash = rest.find('/', 1); slash != std::string_view::npos;
         slash = rest.find('/', slash + 1)) {
      std::string_view sock = rest.substr(0, slash);
      if (sock.size() > 5 && sock.substr(sock.size() - 5) == ".sock") {
        t.endpoint.unix_path = std::string(sock);
        t.script = std::string(rest.substr(slash));
        break;
      }
    }
    if (t.endpoint.unix_path.empty())
      return bad("no socket path ending in .sock before the script");
  } else if (text.substr(0, kTcpScheme.size()) == kTcpScheme) {
    rest = text.substr(kTcpScheme.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return bad("no script path");
    std::string_view hostport = rest.substr(0, slash);
    t.script = std::string(rest.substr(slash));
    size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return bad("no port");
    std::string_view host = hostport.substr(0, colon);
    std::string_view port = hostport.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
      return bad("an IPv6 address goes in brackets");
    }
    if (host.empty()) return bad("no host");
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || p > 65535) return bad("bad port");
      p = p * 10 + (c - '0');
    }
    if (port.empty() || p < 1 || p > 65535) return bad("bad port");
    t.endpoint.host = std::string(host);
    t.endpoint.port = p;
  } else {
    return bad("not a FastCGI address");
  }
  if (t.script.size() < 2) return bad("no script path");
  return t;
}

std::string OneLine(std::string_view text, size_t max) {
  std::string out(text.substr(0, max));
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

bool IsFcgiGate(std::string_view gate_cmd) {
  size_t start = gate_cmd.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  gate_cmd.remove_prefix(start);
  return gate_cmd.substr(0, kTcpScheme.size()) == kTcpScheme ||
         gate_cmd.substr(0, kUnixScheme.size()) == kUnixScheme;
}

base::Result<std::vector<FcgiTarget>> ParseFcgiGate(std::string_view gate_cmd) {
  std::vector<FcgiTarget> targets;
  size_t at = 0;
  while (true) {
    at = gate_cmd.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    size_t end = gate_cmd.find_first_of(" \t", at);
    auto t = ParseOne(gate_cmd.substr(at, end == std::string_view::npos ? end : end - at));
    if (!t.ok()) return t.status();
    targets.push_back(std::move(*t));
    at = end;
  }
  if (targets.empty()) return base::Status::Error("gate address: empty");
  return targets;
}

FcgiParams FcgiGateParams(const std::string& script, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  FcgiParams p = {
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"SERVER_SOFTWARE", "VeltoServer"},
      {"REQUEST_METHOD", "GET"},
      {"SCRIPT_FILENAME", script},
      {"SCRIPT_NAME", script},
      {"QUERY_STRING", ""},
      {"VELTO_ARGC", std::to_string(args.size())},
  };
  for (size_t i = 0; i < args.size(); ++i)
    p.emplace_back("VELTO_ARG" + std::to_string(i + 1), args[i]);
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos) p.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  return p;
}

FcgiGatePool::FcgiGatePool(std::vector<FcgiTarget> targets, size_t per_address)
    : slots_(std::max<size_t>(per_address, 1) * targets.size()),
      where_(std::move(targets)),
      targets_(where_.size()),
      per_address_(std::max<size_t>(per_address, 1)) {}

void FcgiGatePool::SetPerAddress(size_t per_address) {
  per_address = std::max<size_t>(per_address, 1);
  std::vector<FcgiConnection> surplus;  // closed after the lock is let go
  {
    base::MutexLock l(&mu_);
    per_address_ = per_address;
    // Connections past the new bound would keep workers of the
    // application for nothing.
    for (Target& t : targets_) {
      while (t.idle.size() > per_address) {
        surplus.push_back(std::move(t.idle.back()));
        t.idle.pop_back();
      }
    }
  }
  slots_.SetLimit(per_address * where_.size());
}

int FcgiGatePool::Take(std::vector<bool>& tried, FcgiConnection& conn) {
  base::MutexLock l(&mu_);
  const size_t n = targets_.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (next_ + k) % n;
    Target& t = targets_[i];
    if (tried[i] || t.busy >= per_address_) continue;
    next_ = (i + 1) % n;
    tried[i] = true;
    ++t.busy;
    if (!t.idle.empty()) {
      conn = std::move(t.idle.back());
      t.idle.pop_back();
    }
    return static_cast<int>(i);
  }
  return -1;
}

void FcgiGatePool::Give(int target, FcgiConnection conn, bool keep) {
  base::MutexLock l(&mu_);
  Target& t = targets_[static_cast<size_t>(target)];
  --t.busy;
  if (keep && t.idle.size() + t.busy < per_address_) t.idle.push_back(std::move(conn));
}

FcgiGatePool::Reply FcgiGatePool::Call(const std::vector<std::string>& args, size_t max_output,
                                       const std::vector<std::string>& env) {
  GateSlots::Hold hold(slots_);
  std::vector<bool> tried(where_.size(), false);
  base::Status last = base::Status::Error("fastcgi: every pool is busy");
  while (true) {
    FcgiConnection conn;
    const int i = Take(tried, conn);
    if (i < 0) return Reply{"", last};
    const FcgiTarget& where = where_[static_cast<size_t>(i)];
    const std::string name = where.endpoint.ToString();
    if (!conn.Usable()) {
      auto opened = FcgiConnection::Open(where.endpoint, FcgiClock::now() + kConnectTimeout);
      if (!opened.ok()) {
        // Nothing was sent: the next address may take the call.
        last = base::Status::Error(name + ": " + opened.status().message());
        Give(i, FcgiConnection(), false);
        continue;
      }
      conn = std::move(*opened);
    }
    FcgiLimits limits;
    limits.max_stdout = max_output;
    auto r =
        conn.Call(FcgiGateParams(where.script, args, env), limits, FcgiClock::now() + kCallTimeout);
    const bool keep = conn.Usable();
    Give(i, std::move(conn), keep);
    // A request that was sent is never sent again elsewhere: the script may
    // have run.
    if (!r.ok()) return Reply{"", base::Status::Error(name + ": " + r.status().message())};
    auto cgi = ParseCgiReply(r->out);
    if (!cgi.ok()) return Reply{"", base::Status::Error(name + ": " + cgi.status().message())};
    // 500 and up is the script's failure; 400 and up, a script the pool did
    // not find (404) or refused to run (403), so the call never happened.
    if (cgi->status >= 400) {
      std::string why = name + ": Status: " + cgi->status_text;
      if (!r->err.empty()) why += "; " + OneLine(r->err, kStderrQuoted);
      return Reply{std::move(cgi->body), base::Status::Error(why)};
    }
    return Reply{std::move(cgi->body), base::Status::Ok()};
  }
}

base::Result<FcgiGatePool*> FcgiPoolFor(const std::string& gate_cmd) {
  base::MutexLock l(&pools_mu);
  auto& pools = Pools();
  auto it = pools.find(gate_cmd);
  if (it != pools.end()) return it->second.get();
  auto targets = ParseFcgiGate(gate_cmd);
  if (!targets.ok()) return targets.status();
  auto pool = std::make_unique<FcgiGatePool>(std::move(*targets), per_address_setting);
  FcgiGatePool* p = pool.get();
  pools.emplace(gate_cmd, std::move(pool));
  return p;
}

void SetFcgiPerAddress(size_t per_address) {
  base::MutexLock l(&pools_mu);
  per_address_setting = per_address;
  for (auto& [cmd, pool] : Pools()) pool->SetPerAddress(per_address);
}

}  // namespace server
