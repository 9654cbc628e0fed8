// The dialog-configuration preloading entry.
#include "Dialog.hpp"
#include "TevraPreload.hpp"
#include "tanzo_ex/PreloadEntry.hpp"

namespace tanzo::sorvik {

// The shared template does all the work, building a Dialog::Config; the unnamed string is ignored,
// and the literal labels log lines of unmapped reads.
TEVRA_API Tevra_Status_t TevraDialogConfig_createFromJson(TevraDialogConfigParams& params,
                                                          TevraDialogConfig_Handle_t* config, const std::string&) {
  return createFromPackage<tevra::Dialog::Config>(params, config, "TevraDialogEx");
}

}  // namespace tanzo::sorvik
