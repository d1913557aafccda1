// Prints the digest of a file and the seconds sys::FileSHA256 took to compute it:
//   sha256-bench PATH   ->   "<64 hex digits>  <seconds>"
#include <chrono>
#include <cstdio>
#include <string>

#include "sys/sha256.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sha256-bench PATH\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto digest = zavik::sys::FileSHA256(std::string(argv[1]));
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!digest) {
    std::fprintf(stderr, "sha256-bench: %s\n", digest.error().message().c_str());
    return 1;
  }
  std::printf("%s  %.3f\n", digest->c_str(), took.count());
  return 0;
}
