// Glimra's one way out once it runs: every recording still open is finished
// as a valid file, the standard streams are flushed, and the process ends
// with the status asked for. SIGINT, SIGTERM and SIGHUP take the same way
// and then end the process by that signal, as they would have without it.
//
// Nothing else in the program ends the process; library code asks for the
// end through the callbacks the program wires to EndGlimra.
//
// Threads: EndGlimra may be called from any thread, any number of times;
// the first call does the work and the others wait for the end.
#ifndef VELTO_GLIMRA_PROXY_CMD_EXIT_ROUTINE_H_
#define VELTO_GLIMRA_PROXY_CMD_EXIT_ROUTINE_H_

#include <functional>

namespace glimra {

[[noreturn]] void EndGlimra(int status);

// Work EndGlimra does before it finishes the recordings: the proxy lets its
// target connections record what their viewers have already been sent.
// Set once, before anything can call EndGlimra.
void SetBeforeRecordingsFinish(std::function<void()> work);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and starts the
// thread that takes them. Call before any other thread starts, so that
// every later thread inherits the mask and the signals reach only that one.
void HandleEndSignals();

}  // namespace glimra

#endif  // VELTO_GLIMRA_PROXY_CMD_EXIT_ROUTINE_H_
