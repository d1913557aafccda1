// Environment overrides for the length of a test.
#pragma once

#include <optional>
#include <string>

namespace zavik::testing {

// Sets (or, with nullopt, unsets) an environment variable for the life of
// the object, then restores the old value. Not safe while other threads
// read the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zavik::testing
