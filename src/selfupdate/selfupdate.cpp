/*
 * Deletes the file named like the running executable with ".old" appended, or does nothing when
 * that path is unavailable.
 */
#include "selfupdate/selfupdate.h"

#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace lodestash::selfupdate {

void CleanupOld() {
  auto exe = platform::ExecutablePath();
  if (!exe) return;
  std::filesystem::path old = *exe;
  old += ".old";
  std::error_code ignored;
  std::filesystem::remove(old, ignored);
}

}  // namespace lodestash::selfupdate
