// Entry point of quilvex-cse-migrate.
#include <cstdio>

int main() {
  std::printf("quilvex-cse-migrate\n");
  return 0;
}
