#include <cstdio>

int main() {
  std::fputs("lodestash <command> [flags]\n", stderr);
  return 1;
}
