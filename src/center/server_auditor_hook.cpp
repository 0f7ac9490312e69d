/*
 * Holds one process-wide starter behind a mutex; readers get a copy, so running it does not hold
 * the lock.
 */
#include "center/server_auditor_hook.h"

#include <mutex>

namespace lodestash::center {

namespace {
std::mutex starterMu;
AuditorStarter starter;  // guarded by starterMu
}  // namespace

void SetAuditorStarter(AuditorStarter s) {
  std::lock_guard lk(starterMu);
  starter = std::move(s);
}

AuditorStarter GetAuditorStarter() {
  std::lock_guard lk(starterMu);
  return starter;
}

}  // namespace lodestash::center
