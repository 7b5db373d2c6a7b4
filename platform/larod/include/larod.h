// Host camera: client library of the inference service.
//
// A client connects, selects a chip, loads a model from a file descriptor,
// asks the model for its input and output tensors, binds every tensor to a
// file descriptor and runs inference requests. An inference reads each input
// tensor through its descriptor and writes each output tensor through its
// descriptor at the descriptor's current offset.
//
// Chips of the host camera: LAROD_CHIP_CPU (2) and LAROD_CHIP_TPU (4, accepted
// as the TPU, runs on the CPU). Every other value is refused by larodSetChip.
//
// Every call that can fail takes an error slot (larodError**, may be NULL).
// On failure it stores a new error record there (replacing and freeing any
// record already in the slot); the caller frees it with larodClearError.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Inference chips. The numbers of the invalid chip and the TPU are fixed.
typedef enum {
  LAROD_CHIP_INVALID = 0,
  LAROD_CHIP_CPU = 2,
  LAROD_CHIP_TPU = 4,
  // Not a chip: spans the whole int range, so that any chip number (one read
  // from the settings, say) is a valid larodChip value in C++ and reaches
  // larodSetChip unchanged to be refused there.
  LAROD_CHIP_INT_MIN_ = INT32_MIN,
} larodChip;

// What kind of failure an error record describes.
typedef enum {
  LAROD_ERROR_NONE = 0,
  LAROD_ERROR_CONNECTION = 1,        // no connection, or a call on a closed one
  LAROD_ERROR_INVALID_CHIP = 2,      // chip not offered by this camera
  LAROD_ERROR_LOAD_MODEL = 3,        // model file unreadable or malformed, back-end unusable
  LAROD_ERROR_INVALID_ARGUMENT = 4,  // a null or out-of-range argument
  LAROD_ERROR_FD = 5,                // a descriptor that cannot be used (closed, too small, I/O)
  LAROD_ERROR_TENSOR_MISMATCH = 6,   // tensors that do not fit the model
  LAROD_ERROR_INFERENCE = 7,         // the back-end failed on this input
  LAROD_ERROR_DELETE_MODEL = 8,      // model unknown to the connection
  LAROD_ERROR_ACCESS = 9,            // invalid access mode
} larodErrorCode;

// An error record: what went wrong, as a code and a readable message.
typedef struct {
  larodErrorCode code;
  const char* msg;
} larodError;

// Who may use a loaded model.
typedef enum {
  LAROD_ACCESS_INVALID = 0,
  LAROD_ACCESS_PRIVATE = 1,
  LAROD_ACCESS_PUBLIC = 2,
} larodAccess;

typedef struct larodConnection larodConnection;
typedef struct larodModel larodModel;
typedef struct larodTensor larodTensor;
typedef struct larodInferenceRequest larodInferenceRequest;

// Frees *error and sets it to NULL. NULL or an empty slot is fine.
void larodClearError(larodError** error);

// Connections. larodDisconnect closes *conn and sets it to NULL; models loaded
// through it stay valid handles but can no longer be run.
bool larodConnect(larodConnection** conn, larodError** error);
bool larodDisconnect(larodConnection** conn, larodError** error);

// Chips. The chip selected by larodSetChip is used by models loaded after it
// (default LAROD_CHIP_CPU). larodListChips gives a malloc'd array (free()).
bool larodSetChip(larodConnection* conn, larodChip chip, larodError** error);
bool larodGetChip(const larodConnection* conn, larodChip* chip, larodError** error);
bool larodListChips(larodConnection* conn, larodChip** chips, size_t* numChips, larodError** error);

// Models. The model file is read through fd (from its start); name is the name
// under which the model is known. larodDeleteModel removes the model from the
// service; larodDestroyModel frees the handle and sets *model to NULL.
larodModel* larodLoadModel(larodConnection* conn, int fd, larodAccess access, const char* name,
                           larodError** error);
bool larodDeleteModel(larodConnection* conn, larodModel* model, larodError** error);
void larodDestroyModel(larodModel** model);
const char* larodGetModelName(const larodModel* model, larodError** error);
larodChip larodGetModelChip(const larodModel* model, larodError** error);

// Tensors. larodCreateModelInputs/Outputs give a new array of the model's
// tensors (count in *numTensors), unbound; free it with larodDestroyTensors,
// which frees the tensors and the array and sets *tensors to NULL.
larodTensor** larodCreateModelInputs(const larodModel* model, size_t* numTensors,
                                     larodError** error);
larodTensor** larodCreateModelOutputs(const larodModel* model, size_t* numTensors,
                                      larodError** error);
void larodDestroyTensors(larodTensor*** tensors, size_t numTensors);
// Binds a tensor to a descriptor (the caller keeps owning it). False when fd
// is not an open descriptor.
bool larodSetTensorFd(larodTensor* tensor, int fd, larodError** error);
int larodGetTensorFd(const larodTensor* tensor, larodError** error);
// Bytes the tensor occupies in its file (inputs: read; outputs: written).
size_t larodGetTensorByteSize(const larodTensor* tensor, larodError** error);

// Inference requests: the model with its bound tensors, run as often as
// wanted. The tensor arrays are borrowed and must outlive the request.
larodInferenceRequest* larodCreateInferenceRequest(const larodModel* model,
                                                   larodTensor** inputTensors, size_t numInputs,
                                                   larodTensor** outputTensors, size_t numOutputs,
                                                   larodError** error);
void larodDestroyInferenceRequest(larodInferenceRequest** infReq);
// Runs the model synchronously: true once every output has been written.
bool larodRunInference(larodConnection* conn, const larodInferenceRequest* infReq,
                       larodError** error);

#ifdef __cplusplus
}
#endif
