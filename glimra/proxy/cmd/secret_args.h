// Hiding passwords given on the command line from other local users.
//
// The process's argument strings are what /proc/PID/cmdline and ps show.
// Once the options are copied, ScrubSecretArgs overwrites the values of the
// named options in place ("-name value" and "-name=value" forms), so the
// passwords stay in the program's own copies only. Every option is taken to
// have a value, as all of the program's options do.
//
// Call once from main, before other threads start.
#ifndef VELTO_GLIMRA_PROXY_CMD_SECRET_ARGS_H_
#define VELTO_GLIMRA_PROXY_CMD_SECRET_ARGS_H_

#include <initializer_list>
#include <string_view>

namespace glimra {

void ScrubSecretArgs(int argc, char** argv, std::initializer_list<std::string_view> names);

}  // namespace glimra

#endif  // VELTO_GLIMRA_PROXY_CMD_SECRET_ARGS_H_
