// Undoing installed components from their backup directories, uninstalling
// through the installation log and re-installing what was undone on the way.

#include "install/uninstall.h"

namespace korvo::install {

std::string component_backup_directory(const Tp2File& script, int component) {
  return script.backup + "/" + std::to_string(component);
}

}  // namespace korvo::install
