// The number of threads "one per core" means, for the squeeze and the structure walk alike.
#pragma once

#include <algorithm>
#include <thread>

namespace koa::engine {

// hardware_concurrency() may say 0 when it cannot tell: then one thread.
inline int CoreCount() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace koa::engine
