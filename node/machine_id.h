// The machine identifier of the node, kept in step between the two files
// that hold it.
//
// Stateless; the file updates are not serialised here, so call it from one
// thread (the start-up inventory does).
#ifndef VELTO_NODE_MACHINE_ID_H_
#define VELTO_NODE_MACHINE_ID_H_

#include <string>

namespace node {

inline constexpr char kEtcMachineIdPath[] = "/etc/machine-id";
inline constexpr char kDbusMachineIdPath[] = "/var/lib/dbus/machine-id";

// The identifier from etc_path, else from dbus_path (surrounding white space
// removed; a file holding only white space counts as missing). The winner is
// written to the other file when that one is missing or differs; when
// neither holds one, a new identifier (12 random bytes in hex followed by
// the Unix time in hex) is written to both. Files are written with a
// trailing line feed, mode 0444 when created. Failures to write are
// ignored: the identifier is still answered.
std::string MachineId(const std::string& etc_path = kEtcMachineIdPath,
                      const std::string& dbus_path = kDbusMachineIdPath);

}  // namespace node

#endif  // VELTO_NODE_MACHINE_ID_H_
