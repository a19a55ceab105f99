#include "server/model/host.h"

#include "server/model/database.h"

namespace server {

base::Status MakeAllHostOffline() {
  return GetDatabase().Exec("UPDATE host SET is_online = false");
}

}  // namespace server
