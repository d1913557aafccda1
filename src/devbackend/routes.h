// The development backend's HTTP routes over its Store.
#pragma once

#include <memory>

#include "http/router.h"
#include "devbackend/store.h"
#include "sys/clock.h"

namespace zavik::devbackend {

// The route table. store and clock must outlive the router.
http::Router Routes(Store& store, sys::Clock& clock);

}  // namespace zavik::devbackend
