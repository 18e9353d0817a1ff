#include "runlog/stop_request.h"

namespace pkgflash::runlog {
namespace {

std::atomic<bool> g_stop_request{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the stop request");

}  // namespace

std::atomic<bool>& StopRequest() { return g_stop_request; }

}  // namespace pkgflash::runlog
