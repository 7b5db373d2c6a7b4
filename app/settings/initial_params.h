// The start-up record: inference chip, model size, analysis period and the
// model and label file names, read once from the parameter store.
#pragma once

#include <larod.h>

#include <cstdint>
#include <string>

typedef struct _InitialParams {
  larodChip l_LarodChipType;
  uint32_t i_ModelWidth;  // model input size as stored for landscape
  uint32_t i_ModelHeight;
  int32_t i_MainLoopTime;  // analysis period, milliseconds
  std::string s_LandscapeModelFileName;
  std::string s_PortraitModelFileName;
  std::string s_LabelFileName;
} InitialParams;
