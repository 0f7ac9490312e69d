// Replacing the running executable with a downloaded release.
#pragma once

namespace lodestash::selfupdate {

// Removes the executable left beside the running one by the last update (its
// resolved path followed by ".old"). Runs first thing at every start; every
// error is ignored.
void CleanupOld();

}  // namespace lodestash::selfupdate
