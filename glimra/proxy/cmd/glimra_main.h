// The Glimra program: options, their checks, the proxy and its one session,
// and the ways the process ends. Runs once per process, on the main thread.
#ifndef VELTO_GLIMRA_PROXY_CMD_GLIMRA_MAIN_H_
#define VELTO_GLIMRA_PROXY_CMD_GLIMRA_MAIN_H_

namespace glimra {

// Returns the exit status for the ends that come back here (options,
// checks, the TCP accept loop); every other end leaves the process from
// where it happens.
int GlimraMain(int argc, const char* const* argv);

}  // namespace glimra

#endif  // VELTO_GLIMRA_PROXY_CMD_GLIMRA_MAIN_H_
