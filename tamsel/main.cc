#include "tamsel/tamsel.h"

int main(int argc, char** argv) { return tamsel::Main(argc, argv); }
