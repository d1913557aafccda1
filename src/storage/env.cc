/*
 * Builds the real-system environment once, on first use, and hands out that same constant object
 * afterwards.
 */
#include "storage/env.h"

namespace zavik::storage {

const Env& Env::Default() {
  static const Env env{
      .look_path = [](const std::string& name) { return sys::LookPath(name); },
      .run = [](const sys::Command& cmd) { return sys::Run(cmd); },
      .proc = sys::ProcFs("/"),
  };
  return env;
}

}  // namespace zavik::storage
