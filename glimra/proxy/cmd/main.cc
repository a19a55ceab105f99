// Glimra: a VNC proxy for one remote-desktop session per process.
#include "glimra/proxy/cmd/glimra_main.h"

int main(int argc, char** argv) { return glimra::GlimraMain(argc, argv); }
