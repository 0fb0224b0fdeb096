// The start-up baseline: a C++ program that prints one line, built with the
// same compiler, flags and link choices as zelk (cmake/Performance.cmake).
#include <unistd.h>

int main() {
  static const char kLine[] = "hello\n";
  return ::write(1, kLine, sizeof kLine - 1) == sizeof kLine - 1 ? 0 : 1;
}
