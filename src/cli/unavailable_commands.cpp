// Commands whose parts are not in this build yet. Each is replaced by its
// own file as it arrives (center_command.cpp, ...), deleting its stub here.
#include "cli/commands.h"
#include "util/format.h"

namespace lodestash::cli {
namespace {

util::Status unavailable(std::string_view command) {
  return util::Errorf("command {} is not available in this build", util::Quote(command));
}

}  // namespace

util::Status cmdGui(std::vector<std::string>) { return unavailable("gui"); }

}  // namespace lodestash::cli
