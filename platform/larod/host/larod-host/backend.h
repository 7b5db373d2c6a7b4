// Detector back-ends of the host inference service. A host model file names
// its back-end ([model] backend=); the service hands each inference's input
// tensor (packed RGB, row after row, no padding) to it and writes what it
// finds into the model's four output tensors.
#pragma once

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace larod_host {

// One detection: box normalised to the input (0 = top/left edge, 1 =
// bottom/right edge), class index (0 = person) and score.
struct Detection {
  float top;
  float left;
  float bottom;
  float right;
  float class_index;
  float score;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Finds the detections in one packed-RGB image of width x height pixels,
  // best first, at most 25. False with *error set when the run fails.
  virtual bool detect(const uint8_t* rgb, int width, int height, std::vector<Detection>* out,
                      std::string* error) = 0;
};

// The back-ends. `model` is the loaded model key file, `model_path` its path
// (relative file names in it are resolved against its folder). nullptr with
// *error set when the back-end cannot be created.
std::unique_ptr<Backend> create_blob_backend(GKeyFile* model, const std::string& model_path,
                                             std::string* error);
std::unique_ptr<Backend> create_ssd_backend(GKeyFile* model, const std::string& model_path,
                                            std::string* error);

}  // namespace larod_host
