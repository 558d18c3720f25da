#include "rt/runtime.h"

#include <algorithm>
#include <thread>

namespace mavrel::rt {
namespace {
std::size_t default_workers() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : worker_count_(workers ? workers : default_workers()),
      workers_(worker_count_),
      blocking_(blocking ? blocking : std::max<std::size_t>(8, 2 * worker_count_)) {}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

}  // namespace mavrel::rt
