// The shared VeltoServer fixture as the fault tests use it: the fault gate
// in front of the recording test gate, and two hosts online in the cluster
// before the server starts.
//
// Test-only. One test thread owns a fixture.
#ifndef VELTO_TESTS_RELIABILITY_SERVER_FIXTURE_H_
#define VELTO_TESTS_RELIABILITY_SERVER_FIXTURE_H_

#include <string>

#include "lib/testing/server_fixture.h"

namespace reliability {

using testing_util::Count;

class ServerFixture : public testing_util::ServerFixture {
 public:
  // Starts the cluster and the server and waits for both listeners. `gate`
  // is the gate program ("" for the fault gate); `extra_ini` is appended to
  // the [application] section. False with error() set on failure.
  bool Start(const std::string& gate = "", const std::string& extra_ini = "");
};

}  // namespace reliability

#endif  // VELTO_TESTS_RELIABILITY_SERVER_FIXTURE_H_
