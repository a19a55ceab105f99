#include "tests/reliability/server_fixture.h"

namespace reliability {

bool ServerFixture::Start(const std::string& gate, const std::string& extra_ini) {
  Options options;
  options.gate =
      gate.empty() ? testing_util::SourcePath("tests/reliability/testdata/fault_gate.sh") : gate;
  options.extra_ini = extra_ini;
  options.extra_env =
      "VELTO_FAULT_GATE_NEXT=" + testing_util::SourcePath("server/testdata/test_gate.sh");
  if (!Prepare(options)) return false;
  if (pg().Psql("INSERT INTO host(is_online) VALUES (true), (true)") != "") {
    return Fail("cluster: no host table");
  }
  return StartServer();
}

}  // namespace reliability
