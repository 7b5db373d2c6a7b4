// Host camera: client library of the inference service.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Inference chips. The numbers of the invalid chip and the TPU are fixed.
typedef enum {
  LAROD_CHIP_INVALID = 0,
  LAROD_CHIP_CPU = 2,
  LAROD_CHIP_TPU = 4,
} larodChip;

#ifdef __cplusplus
}
#endif
