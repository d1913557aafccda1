// zavikctl: the administrator's command-line client of one node's daemon.
#include <cstdio>
#include <string>

#include <curl/curl.h>

#include "cmd/zavikctl/command_table.h"

namespace zavik::ctl {
namespace {

// Ends a command: a stop's message goes to standard error after all of
// standard output.
int finish(const Status& status) {
  std::fflush(stdout);
  if (status) return *status;
  if (!status.error().Message.empty()) {
    std::string line = "error: " + status.error().Message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return status.error().Status;
}

}  // namespace
}  // namespace zavik::ctl

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The operating system as the commands meet it, built once here.
  zavik::ctl::Streams io{.env = {.settings = zavik::sys::Settings::FromProcessEnvironment()}};
  return zavik::ctl::finish(zavik::ctl::Dispatch(zavik::ctl::Args(argv + 1, argv + argc), io));
}
