// Reads one secret as the commands do and shows what came back, for the terminal tests.
#include "cli/front/console_input.hpp"
#include "cli/service/api_error.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  const char* prompt = argc > 1 ? argv[1] : "Secret please: ";
  auto secret = velmorix::cli::read_secret(prompt);
  if (!secret) {
    std::printf("error: %s\n", velmorix::cli::text(secret.error()).c_str());
    return 1;
  }
  std::printf("got [%.*s]\n", static_cast<int>(secret->size()), secret->view().data());
  return 0;
}
