// The neural person detector back-end (not built yet).
#include "backend.h"

namespace larod_host {

std::unique_ptr<Backend> create_ssd_backend(GKeyFile* /*model*/, const std::string& model_path,
                                            std::string* error) {
  *error = "the ssd back-end is not available in this build (" + model_path + ")";
  return nullptr;
}

}  // namespace larod_host
