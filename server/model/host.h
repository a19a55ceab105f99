// Statements on the web application's table "host". Stateless; safe from
// any thread.
#ifndef VELTO_SERVER_MODEL_HOST_H_
#define VELTO_SERVER_MODEL_HOST_H_

#include "lib/base/status.h"

namespace server {

// Sets "is_online" to false in every row; connects first if this is the
// process's first database use. Fails when there is no connection.
[[nodiscard]] base::Status MakeAllHostOffline();

}  // namespace server

#endif  // VELTO_SERVER_MODEL_HOST_H_
