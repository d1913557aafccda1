// The local API: the record its routes share and the route table.
#pragma once

#include <memory>
#include <string>

#include "api/router.h"
#include "config/config.h"

namespace zavik::api {

// Set once by the daemon's entry, never changed afterwards; every handler
// reads one shared copy.
struct Server {
  config::Config Config;
  std::string Version;

  // The router holding every route of the API, in table order.
  Router Handler() const;
};

}  // namespace zavik::api
