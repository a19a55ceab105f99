// The cheapest possible gate: prints one short answer and exits 0.
#include <unistd.h>

int main() {
  static const char kAnswer[] = "ok\n";
  return write(STDOUT_FILENO, kAnswer, sizeof kAnswer - 1) < 0;
}
