// The person detector: its own YUV stream of the camera's video, the model in
// the inference service, the tensor files between them, and the filters and
// decoding that turn the model's boxes into foot points in stream pixels.
#pragma once

#include <glib.h>
#include <larod.h>
#include <vdo-buffer.h>
#include <vdo-stream.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "detection_filters.h"
#include "mmfile.h"
#include "person_box.h"
#include "xy_point.h"

class location_controller_larod {
 public:
  location_controller_larod();
  ~location_controller_larod();
  location_controller_larod(const location_controller_larod&) = delete;
  location_controller_larod& operator=(const location_controller_larod&) = delete;

  // Set-up, once at start-up.
  bool init_larod(std::string i_app_name, std::string s_ModelName, std::string s_LabelName,
                  int i_LandscapeModelWidth, int i_LandscapeModelHeight, larodChip l_larodChipType,
                  int i_MainLoopTime, bool b_IsPortrait);
  void set_paths();
  bool larod_setup();
  bool choose_resolution(unsigned int reqWidth, unsigned int reqHeight, unsigned int* chosenWidth,
                         unsigned int* chosenHeight);

  bool get_is_TPU();
  int get_stream_width();
  int get_stream_height();
  int get_iteration_time();

  // One frame: convert, infer, filter. 0 on success, 1 on failure.
  int larod_prepare_data_and_do_ai();

  // Filters and decoding of the output tensors.
  void set_sensitivity(float i_threshold);
  int remove_anomalies();
  int apply_non_maximum_suppression();
  int lower_the_threshold_of_any_person_overlapping_this_one(int ThisOneIndex);
  bool DoTheseOverlap(float* i_ThisOneLocationCoordinates, float* i_StrangerLocationCoordinates,
                      int stranger_id);
  t_Polygon get_locations();

  // The boxes behind the foot points: the scores are kept just before the
  // filters overwrite them, so the boxes they dropped can be shown too.
  void keep_model_scores();
  std::vector<t_PersonBox> get_person_boxes() const;

  std::string m_ModelFileName;
  std::string m_LabelFileName;
  const int m_IgnoredLeftStripeW;
  const int m_IgnoredRightStripeW;
  int m_ModelWidth;
  int m_ModelHeight;
  int m_IterationTime;
  const float m_Overlap;
  const float m_TinyAnomalyMaxAreaPercent;
  const float m_HugeAnomalyMaxAreaPercent;
  const int m_Person;
  const int m_MaxResults;
  unsigned int m_StreamWidth;
  unsigned int m_StreamHeight;
  float m_Threshold;
  std::string m_app_name;
  std::string m_ModelPath;
  std::string m_LabelPath;
  std::vector<std::string> m_Labels;
  uint8_t* m_Input;
  float* m_OutputClasses;
  float* m_OutputScores;
  float* m_OutputLocations;
  const std::string m_LarodInputFileName;
  const std::string m_LarodOutputLocationsFileName;
  const std::string m_LarodOutputClassesFileName;
  const std::string m_LarodOutputScoresFileName;
  const std::string m_LarodOutputNumDetectionsFileName;
  larodConnection* m_LarodConn;
  larodModel* m_LarodModel;
  int m_LarodModelFd;
  larodError* m_LarodError;
  std::unique_ptr<MemoryMappedFile> m_LarodInputFile;
  std::unique_ptr<MemoryMappedFile> m_LarodOutputLocationsFile;
  std::unique_ptr<MemoryMappedFile> m_LarodOutputClassesFile;
  std::unique_ptr<MemoryMappedFile> m_LarodOutputScoresFile;
  std::unique_ptr<MemoryMappedFile> m_LarodOutputNumDetectionsFile;
  const int m_NumberofResults;
  larodChip m_LarodChipType;
  larodTensor** m_LarodInputTensors;
  size_t m_LarodNumInputs;
  larodTensor** m_LarodOutputTensors;
  size_t m_LarodNumOutputs;
  larodInferenceRequest* m_LarodInfReq;
  VdoStream* m_VDOStream;
  GError* m_error;
  VdoBuffer* m_buf;
  uint8_t* m_nv12Data;
  bool m_IsPortrait;
  std::vector<float> m_ModelScores;

 private:
  // Detections that the last overlap filter matched with another one (the
  // kept box of a pair as well as the suppressed one).
  bool m_OverlapTouched[32];
  // The steps of init_larod, each logging its own failure.
  void reset_larod_state();
  bool start_stream(int i_LandscapeModelWidth, int i_LandscapeModelHeight);
  bool open_model_file();
  bool create_tensor_files();
  bool bind_input_tensor();
  bool bind_output_tensors();

  bool is_person(int i_Index) const;
  // The output tensors, the person rule and the model's window as the pure
  // filters take them.
  t_Detections detections() const;
  t_PersonRule person_rule() const;
  t_ModelWindow window() const;
};
