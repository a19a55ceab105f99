// The Glimra program: options, their checks, the proxy and its one session,
// and the ways the process ends. Runs once per process, on the main thread.
#ifndef VELTO_GLIMRA_PROXY_CMD_GLIMRA_MAIN_H_
#define VELTO_GLIMRA_PROXY_CMD_GLIMRA_MAIN_H_

namespace glimra {

// Returns the exit status for the ends found before anything runs (options,
// checks); once the listeners run, every end goes through EndGlimra.
int GlimraMain(int argc, const char* const* argv);

}  // namespace glimra

#endif  // VELTO_GLIMRA_PROXY_CMD_GLIMRA_MAIN_H_
