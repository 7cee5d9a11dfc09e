/*
 * Managers form a linked chain through next_manager_, with g_top_manager at its head, and the
 * static calls act on that head. A constructor puts its object at the head; the destructor drains
 * the callbacks and then unlinks it. Nested managers must therefore be destroyed in reverse order
 * of construction.
 */
#include "base/at_exit.h"

#include "base/logging.h"

namespace base {

namespace {
// The current manager; changed only by the host's main thread.
AtExitManager* g_top_manager = nullptr;
}  // namespace

AtExitManager::AtExitManager() : next_manager_(nullptr) {
  CHECK(!g_top_manager);
  g_top_manager = this;
}

AtExitManager::AtExitManager(bool shadow) : next_manager_(g_top_manager) {
  CHECK(shadow || !g_top_manager);
  g_top_manager = this;
}

AtExitManager::~AtExitManager() {
  if (!g_top_manager) {
    CHECK(false) << "Tried to ~AtExitManager without an AtExitManager";
    return;
  }
  CHECK(g_top_manager == this);
  // Must come before the head is changed below, because ProcessCallbacksNow drains whichever
  // manager is current.
  ProcessCallbacksNow();
  g_top_manager = next_manager_;
}

void AtExitManager::RegisterCallback(AtExitCallbackType func, void* param) {
  if (!g_top_manager) {
    CHECK(false) << "Tried to RegisterCallback without an AtExitManager";
    return;
  }
  CHECK(func);
  if (!func) return;  // only reached when an assert handler returned
  MutexLock lock(&g_top_manager->mu_);
  g_top_manager->stack_.push(CallbackAndParam(func, param));
}

void AtExitManager::ProcessCallbacksNow() {
  if (!g_top_manager) {
    CHECK(false) << "Tried to ProcessCallbacksNow without an AtExitManager";
    return;
  }
  MutexLock lock(&g_top_manager->mu_);
  while (!g_top_manager->stack_.empty()) {
    // Copied out first, because pop destroys the element.
    CallbackAndParam callback = g_top_manager->stack_.top();
    g_top_manager->stack_.pop();
    callback.func_(callback.param_);
  }
}

}  // namespace base
