// Host inference service: connections, chips, models read from host model
// files, tensors bound to file descriptors and inference requests that run
// the model's detector back-end.
#include "larod.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostcam/hostcam.h"
#include "larod-host/backend.h"

namespace {

// Output layout every back-end fills: 25 detections.
constexpr size_t kMaxDetections = 25;
constexpr size_t kNumOutputs = 4;

// The record behind a larodError*: the public struct with the storage of its
// message. Handed out as its base, freed as itself (larodClearError).
struct ErrorRecord : larodError {
  // Owns the characters that the public msg pointer refers to, so the message lives exactly as
  // long as the record and needs no separate free.
  std::string text;
};

// The attribute lets the compiler check the arguments from the fourth on against the format in the
// third, as it does for printf.
void set_error(larodError** error, larodErrorCode code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Formats a message into a new record and hands it to the caller, who frees it with
// larodClearError. A caller that passes a null error gets only the failing return value, and
// nothing is allocated.
void set_error(larodError** error, larodErrorCode code, const char* format, ...) {
  if (error == nullptr) return;
  // The old record goes first, so *error must be null or a record made here; an uninitialised
  // pointer would be deleted. For the same reason no argument may point into the old message: it
  // is gone before the new text is formatted.
  larodClearError(error);
  va_list args;
  va_start(args, format);
  g_autofree gchar* text = g_strdup_vprintf(format, args);
  va_end(args);
  auto* record = new ErrorRecord;
  record->text = text;
  record->code = code;
  // msg points into this record's own string. Copying the record or changing text afterwards would
  // leave msg pointing at the wrong storage.
  record->msg = record->text.c_str();
  *error = record;
}

// A fault point armed by a test makes the named call fail.
bool fault(const char* point, larodError** error, larodErrorCode code) {
  // With the point not armed, error stays untouched. On true the error is already filled in, so
  // callers just return their failure value.
  if (!hostcam::fault_hit(point)) return false;
  set_error(error, code, "injected fault %s", point);
  return true;
}

}  // namespace

// The service side of a model: what the model file declares and its back-end.
struct ModelDef {
  std::string name;
  std::string path;
  std::string backend_name;
  // Both counts come from the model file and decide how many tensors are created and how many a
  // request must carry. Values other than 1 and 4 load without complaint and are refused only by
  // larodRunInference.
  size_t num_inputs = 1;
  size_t num_outputs = 4;
  int input_width = 300;
  int input_height = 300;
  // Set once larodLoadModel succeeds. One instance serves every handle and request of the model,
  // and it may keep working buffers between calls, as the blob back-end does.
  std::unique_ptr<larod_host::Backend> backend;
};

// Holds one share of each loaded definition. Handles and requests hold shares of their own, so
// removing a model here ends its use for inference without pulling the definition from under them.
struct larodConnection {
  larodChip chip = LAROD_CHIP_CPU;
  std::vector<std::shared_ptr<ModelDef>> models;  // loaded and not deleted
};

// The caller's handle to a definition. The chip is the connection's choice at load time; a later
// larodSetChip does not change it.
struct larodModel {
  std::shared_ptr<ModelDef> def;
  larodChip chip;
  uint64_t id;
};

// Describes one input or output and the descriptor that carries its data. The descriptor is
// borrowed: it is not closed when the tensor is destroyed, and -1 means none is bound yet.
struct larodTensor {
  bool is_input;
  size_t index;
  size_t byte_size;
  int fd = -1;
};

// Shares ownership of the definition but only points at the tensors, which must therefore outlive
// the request. Descriptors are looked up at each run, so a tensor can be bound, or bound anew,
// after the request was created.
struct larodInferenceRequest {
  std::shared_ptr<ModelDef> def;
  std::vector<larodTensor*> inputs;
  std::vector<larodTensor*> outputs;
};

extern "C" {

// Takes only records made by set_error, since the cast relies on that type. Null at either level
// is accepted and the slot is reset, so clearing twice does no harm.
void larodClearError(larodError** error) {
  if (error == nullptr || *error == nullptr) return;
  delete static_cast<ErrorRecord*>(*error);
  *error = nullptr;
}

bool larodConnect(larodConnection** conn, larodError** error) {
  if (conn == nullptr) {
    set_error(error, LAROD_ERROR_INVALID_ARGUMENT, "larodConnect: no connection slot");
    return false;
  }
  if (fault("larod.connect", error, LAROD_ERROR_CONNECTION)) return false;
  *conn = new larodConnection;
  return true;
}

// Frees the connection and its shares of the loaded models. Handles and requests that still exist
// keep their definitions alive and are destroyed separately.
bool larodDisconnect(larodConnection** conn, larodError** error) {
  if (conn == nullptr || *conn == nullptr) {
    set_error(error, LAROD_ERROR_CONNECTION, "larodDisconnect: not connected");
    return false;
  }
  delete *conn;
  *conn = nullptr;
  // Tested after the release, unlike in the other calls: an injected failure reports false with
  // the connection already freed and *conn null, so the caller must not retry with it.
  if (fault("larod.disconnect", error, LAROD_ERROR_CONNECTION)) return false;
  return true;
}

// Affects the models loaded from now on, which copy the value into their handle. A refused chip
// leaves the earlier choice in place.
bool larodSetChip(larodConnection* conn, larodChip chip, larodError** error) {
  if (conn == nullptr) {
    set_error(error, LAROD_ERROR_CONNECTION, "larodSetChip: not connected");
    return false;
  }
  if (fault("larod.set_chip", error, LAROD_ERROR_INVALID_CHIP)) return false;
  if (chip != LAROD_CHIP_CPU && chip != LAROD_CHIP_TPU) {
    set_error(error, LAROD_ERROR_INVALID_CHIP,
              "chip %d is not available (this camera offers 2 (CPU) and 4 (TPU))",
              static_cast<int>(chip));
    return false;
  }
  conn->chip = chip;
  return true;
}

bool larodGetChip(const larodConnection* conn, larodChip* chip, larodError** error) {
  if (conn == nullptr || chip == nullptr) {
    set_error(error, LAROD_ERROR_INVALID_ARGUMENT, "larodGetChip: no connection or chip slot");
    return false;
  }
  *chip = conn->chip;
  return true;
}

// The array comes from malloc, so the caller owns it and releases it with free. numChips is
// written only on success.
bool larodListChips(larodConnection* conn, larodChip** chips, size_t* numChips,
                    larodError** error) {
  if (conn == nullptr || chips == nullptr || numChips == nullptr) {
    set_error(error, LAROD_ERROR_INVALID_ARGUMENT, "larodListChips: null argument");
    return false;
  }
  *chips = static_cast<larodChip*>(malloc(2 * sizeof(larodChip)));
  if (*chips == nullptr) {
    set_error(error, LAROD_ERROR_INVALID_ARGUMENT, "larodListChips: out of memory");
    return false;
  }
  (*chips)[0] = LAROD_CHIP_CPU;
  (*chips)[1] = LAROD_CHIP_TPU;
  *numChips = 2;
  return true;
}

// Reads a key file through fd, checks its [model] group and builds the back-end it names. The
// definition joins the connection only at the very end, so each earlier return leaves the
// connection as it was. The caller keeps fd and owns the returned handle.
larodModel* larodLoadModel(larodConnection* conn, int fd, larodAccess access, const char* name,
                           larodError** error) {
  if (conn == nullptr) {
    set_error(error, LAROD_ERROR_CONNECTION, "larodLoadModel: not connected");
    return nullptr;
  }
  if (access != LAROD_ACCESS_PRIVATE && access != LAROD_ACCESS_PUBLIC) {
    set_error(error, LAROD_ERROR_ACCESS, "invalid access mode %d", static_cast<int>(access));
    return nullptr;
  }
  if (fault("larod.load_model", error, LAROD_ERROR_LOAD_MODEL)) return nullptr;

  // Read the whole model file through the descriptor, from its start.
  std::string data;
  char chunk[4096];
  off_t offset = 0;
  for (;;) {
    // pread leaves the descriptor's own offset alone, so the file is read from byte 0 wherever the
    // caller had left it, and the caller can load from it again.
    ssize_t n = pread(fd, chunk, sizeof chunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_error(error, LAROD_ERROR_FD, "cannot read the model file (fd %d): %s", fd,
                g_strerror(errno));
      return nullptr;
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
    offset += n;
    // Stops a large file, such as a real network passed by mistake, from being read whole into
    // memory. Exactly 1048576 bytes still pass; one more is refused.
    if (data.size() > (1u << 20)) {
      set_error(error, LAROD_ERROR_LOAD_MODEL, "the model file is not a host model file");
      return nullptr;
    }
  }
  std::string path;
  // The service is given a descriptor, not a name, so the path is recovered from the kernel's link
  // for it. If the link cannot be read, path stays empty and loading goes on.
  g_autofree gchar* link =
      g_file_read_link(("/proc/self/fd/" + std::to_string(fd)).c_str(), nullptr);
  if (link != nullptr) path = link;

  auto def = std::make_shared<ModelDef>();
  def->name = name != nullptr ? name : "";
  def->path = path;
  g_autoptr(GKeyFile) keyfile = g_key_file_new();
  g_autoptr(GError) gerror = nullptr;
  bool ok = g_key_file_load_from_data(keyfile, data.data(), data.size(), G_KEY_FILE_NONE, &gerror);
  if (!ok) {
    set_error(error, LAROD_ERROR_LOAD_MODEL, "the model file is not a host model file: %s",
              gerror->message);
    return nullptr;
  }
  g_autofree gchar* backend = g_key_file_get_string(keyfile, "model", "backend", nullptr);
  // g_strstrip trims in place and returns the same pointer, so the buffer is still freed once, by
  // g_autofree. A missing key becomes an empty name, which is reported below as no back-end.
  def->backend_name = backend != nullptr ? g_strstrip(backend) : "";
  struct {
    const char* key;
    int fallback;
    int min;
    int* out;
  } numbers[] = {{"inputs", 1, 0, nullptr},
                 {"outputs", 4, 0, nullptr},
                 {"input-width", 300, 1, &def->input_width},
                 {"input-height", 300, 1, &def->input_height}};
  // The counts are parsed as int, like the sizes, and turned into size_t afterwards. Their slots
  // in the table are filled in here because the array is declared after it.
  int counts[2] = {1, 4};
  numbers[0].out = &counts[0];
  numbers[1].out = &counts[1];
  for (auto& number : numbers) {
    *number.out = number.fallback;
    if (!g_key_file_has_key(keyfile, "model", number.key, nullptr)) continue;
    int value = g_key_file_get_integer(keyfile, "model", number.key, &gerror);
    // The error must be tested as well as the range: a malformed number reads as 0, which is a
    // legal count. The upper limit keeps a 16384x16384x3 image at 805306368 bytes, within the int
    // indices the blob back-end uses. Each failure returns, so gerror is null again for the next
    // key.
    if (gerror != nullptr || value < number.min || value > 16384) {
      set_error(error, LAROD_ERROR_LOAD_MODEL, "bad [model] %s in the model file%s%s", number.key,
                gerror ? ": " : "", gerror ? gerror->message : "");
      return nullptr;
    }
    *number.out = value;
  }
  def->num_inputs = static_cast<size_t>(counts[0]);
  def->num_outputs = static_cast<size_t>(counts[1]);

  std::string why;
  if (def->backend_name == "blob") {
    def->backend = larod_host::create_blob_backend(keyfile, path, &why);
  } else if (def->backend_name == "ssd") {
    def->backend = larod_host::create_ssd_backend(keyfile, path, &why);
  } else {
    why = def->backend_name.empty() ? "the model file names no back-end ([model] backend=)"
                                    : "unknown back-end \"" + def->backend_name + "\"";
  }
  if (!def->backend) {
    // The reason goes in as an argument, not as the format, because it can quote text from the
    // model file and a percent sign there would be taken for a conversion.
    set_error(error, LAROD_ERROR_LOAD_MODEL, "%s", why.c_str());
    return nullptr;
  }

  // One counter serves all connections, so ids start at 1 and do not start again for a new
  // connection.
  static uint64_t next_id = 1;
  conn->models.push_back(def);
  return new larodModel{def, conn->chip, next_id++};
}

// Takes the model off the connection but does not free the handle; larodDestroyModel does that.
// Requests made from it still exist, yet larodRunInference refuses them from here on.
bool larodDeleteModel(larodConnection* conn, larodModel* model, larodError** error) {
  if (conn == nullptr) {
    set_error(error, LAROD_ERROR_CONNECTION, "larodDeleteModel: not connected");
    return false;
  }
  if (model == nullptr) {
    set_error(error, LAROD_ERROR_DELETE_MODEL, "larodDeleteModel: no model");
    return false;
  }
  if (fault("larod.delete_model", error, LAROD_ERROR_DELETE_MODEL)) return false;
  for (auto it = conn->models.begin(); it != conn->models.end(); ++it) {
    // Compares the shared definitions, not names: two loads of the same file are two models, and
    // only the one behind this handle is removed.
    if (*it == model->def) {
      conn->models.erase(it);
      return true;
    }
  }
  set_error(error, LAROD_ERROR_DELETE_MODEL, "model %s is not loaded on this connection",
            model->def->name.c_str());
  return false;
}

// Frees the handle only. The connection keeps its share, so the model stays loaded, and requests
// made from it still run until larodDeleteModel or larodDisconnect.
void larodDestroyModel(larodModel** model) {
  if (model == nullptr) return;
  delete *model;
  *model = nullptr;
}

// The string belongs to the definition, so the caller must not free it, nor use it once the last
// handle, request and connection entry for the model are gone.
const char* larodGetModelName(const larodModel* model, larodError** error) {
  if (model == nullptr) {
    set_error(error, LAROD_ERROR_INVALID_ARGUMENT, "larodGetModelName: no model");
    return nullptr;
  }
  return model->def->name.c_str();
}

larodChip larodGetModelChip(const larodModel* model, larodError** error) {
  if (model == nullptr) {
    set_error(error, LAROD_ERROR_INVALID_ARGUMENT, "larodGetModelChip: no model");
    return LAROD_CHIP_INVALID;
  }
  return model->chip;
}

}  // extern "C"

namespace {

// Bytes of output i in the four-tensor layout: locations (4 floats per
// detection), classes, scores, number of detections (one float).
size_t output_bytes(size_t index) {
  // In bytes: 400 for locations, 100 each for classes and scores, 4 for the count. The default
  // also gives a size to outputs past the fourth, which a model file may declare.
  switch (index) {
    case 0:
      return kMaxDetections * 4 * sizeof(float);
    case 1:
    case 2:
      return kMaxDetections * sizeof(float);
    default:
      return sizeof(float);
  }
}

// Builds the array for either direction, sized by the model's declared counts. The tensors start
// unbound, and the caller releases them with larodDestroyTensors.
larodTensor** create_tensors(const larodModel* model, bool inputs, size_t* numTensors,
                             larodError** error) {
  const char* what = inputs ? "larodCreateModelInputs" : "larodCreateModelOutputs";
  if (model == nullptr || numTensors == nullptr) {
    set_error(error, LAROD_ERROR_INVALID_ARGUMENT, "%s: no model or count slot", what);
    return nullptr;
  }
  if (fault(inputs ? "larod.create_inputs" : "larod.create_outputs", error,
            LAROD_ERROR_TENSOR_MISMATCH)) {
    return nullptr;
  }
  size_t n = inputs ? model->def->num_inputs : model->def->num_outputs;
  // calloc(0) may give NULL; always hand out a valid array.
  auto** tensors = static_cast<larodTensor**>(calloc(n + 1, sizeof(larodTensor*)));
  if (tensors == nullptr) {
    set_error(error, LAROD_ERROR_INVALID_ARGUMENT, "%s: out of memory", what);
    return nullptr;
  }
  for (size_t i = 0; i < n; ++i) {
    // Three bytes per pixel: the default 300x300 input takes 270000 bytes. larodRunInference
    // compares the input file with this size.
    size_t bytes = inputs ? static_cast<size_t>(model->def->input_width) *
                                static_cast<size_t>(model->def->input_height) * 3
                          : output_bytes(i);
    tensors[i] = new larodTensor{inputs, i, bytes, -1};
  }
  *numTensors = n;
  return tensors;
}

// Writes all of data through fd at its current offset.
bool write_all(int fd, const void* data, size_t size, std::string* why) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is treated as a failure; looping on it might never end. errno means
    // nothing in that case, hence the fixed text.
    if (n <= 0) {
      *why = n < 0 ? g_strerror(errno) : "nothing written";
      return false;
    }
    // A write may take only part of the data, so the loop goes on with the rest.
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" {

larodTensor** larodCreateModelInputs(const larodModel* model, size_t* numTensors,
                                     larodError** error) {
  return create_tensors(model, true, numTensors, error);
}

larodTensor** larodCreateModelOutputs(const larodModel* model, size_t* numTensors,
                                      larodError** error) {
  return create_tensors(model, false, numTensors, error);
}

// numTensors must be the count given at creation, as the array does not record it. A smaller one
// would leak the remaining tensors.
void larodDestroyTensors(larodTensor*** tensors, size_t numTensors) {
  if (tensors == nullptr || *tensors == nullptr) return;
  for (size_t i = 0; i < numTensors; ++i) delete (*tensors)[i];
  free(*tensors);
  *tensors = nullptr;
}

bool larodSetTensorFd(larodTensor* tensor, int fd, larodError** error) {
  if (tensor == nullptr) {
    set_error(error, LAROD_ERROR_INVALID_ARGUMENT, "larodSetTensorFd: no tensor");
    return false;
  }
  if (fault("larod.set_tensor_fd", error, LAROD_ERROR_FD)) return false;
  // F_GETFD fails on a descriptor that is not open, so a bad one is caught here. This holds for
  // the moment of binding only: the caller must keep it open until the inference has run.
  if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
    set_error(error, LAROD_ERROR_FD, "descriptor %d is not open", fd);
    return false;
  }
  tensor->fd = fd;
  return true;
}

int larodGetTensorFd(const larodTensor* tensor, larodError** error) {
  if (tensor == nullptr) {
    set_error(error, LAROD_ERROR_INVALID_ARGUMENT, "larodGetTensorFd: no tensor");
    return -1;
  }
  return tensor->fd;
}

size_t larodGetTensorByteSize(const larodTensor* tensor, larodError** error) {
  if (tensor == nullptr) {
    set_error(error, LAROD_ERROR_INVALID_ARGUMENT, "larodGetTensorByteSize: no tensor");
    return 0;
  }
  return tensor->byte_size;
}

// Checks counts and directions against the model and stores the tensors in the order given. That
// order matters for outputs, because larodRunInference picks the data by position in the request.
// Missing descriptors are no error yet.
larodInferenceRequest* larodCreateInferenceRequest(const larodModel* model,
                                                   larodTensor** inputTensors, size_t numInputs,
                                                   larodTensor** outputTensors, size_t numOutputs,
                                                   larodError** error) {
  if (model == nullptr) {
    set_error(error, LAROD_ERROR_INVALID_ARGUMENT, "larodCreateInferenceRequest: no model");
    return nullptr;
  }
  if (fault("larod.create_request", error, LAROD_ERROR_INVALID_ARGUMENT)) return nullptr;
  const ModelDef& def = *model->def;
  if (numInputs != def.num_inputs || numOutputs != def.num_outputs) {
    set_error(error, LAROD_ERROR_TENSOR_MISMATCH,
              "model %s takes %zu inputs and %zu outputs, the request has %zu and %zu",
              def.name.c_str(), def.num_inputs, def.num_outputs, numInputs, numOutputs);
    return nullptr;
  }
  if ((numInputs > 0 && inputTensors == nullptr) || (numOutputs > 0 && outputTensors == nullptr)) {
    set_error(error, LAROD_ERROR_INVALID_ARGUMENT, "larodCreateInferenceRequest: no tensors");
    return nullptr;
  }
  auto* request = new larodInferenceRequest;
  request->def = model->def;
  for (size_t i = 0; i < numInputs; ++i) {
    if (inputTensors[i] == nullptr || !inputTensors[i]->is_input) {
      set_error(error, LAROD_ERROR_TENSOR_MISMATCH, "input %zu is not an input tensor", i);
      // Frees the request alone; the tensors already added still belong to the caller.
      delete request;
      return nullptr;
    }
    request->inputs.push_back(inputTensors[i]);
  }
  for (size_t i = 0; i < numOutputs; ++i) {
    if (outputTensors[i] == nullptr || outputTensors[i]->is_input) {
      set_error(error, LAROD_ERROR_TENSOR_MISMATCH, "output %zu is not an output tensor", i);
      delete request;
      return nullptr;
    }
    request->outputs.push_back(outputTensors[i]);
  }
  return request;
}

void larodDestroyInferenceRequest(larodInferenceRequest** infReq) {
  if (infReq == nullptr) return;
  delete *infReq;
  *infReq = nullptr;
}

// Runs in one call: check the request, read the image, detect, write the four outputs. Nothing is
// written before detection has succeeded, but a failing write can leave the earlier outputs
// already written.
bool larodRunInference(larodConnection* conn, const larodInferenceRequest* infReq,
                       larodError** error) {
  if (conn == nullptr) {
    set_error(error, LAROD_ERROR_CONNECTION, "larodRunInference: not connected");
    return false;
  }
  if (infReq == nullptr) {
    set_error(error, LAROD_ERROR_INVALID_ARGUMENT, "larodRunInference: no inference request");
    return false;
  }
  if (fault("larod.inference", error, LAROD_ERROR_INFERENCE)) return false;
  const ModelDef& def = *infReq->def;
  bool loaded = false;
  // A request keeps its definition alive after larodDeleteModel, so being alive does not mean
  // being loaded. Only the connection's list decides, and a model loaded on another connection is
  // refused too.
  for (const auto& m : conn->models) loaded = loaded || m == infReq->def;
  if (!loaded) {
    set_error(error, LAROD_ERROR_INFERENCE, "model %s is not loaded on this connection",
              def.name.c_str());
    return false;
  }
  // Must come before inputs[0] below: a model may declare 0 inputs, and its request then has an
  // empty list. It also guarantees the four outputs that the write loop indexes.
  if (def.num_inputs != 1 || def.num_outputs != kNumOutputs) {
    set_error(error, LAROD_ERROR_TENSOR_MISMATCH,
              "the %s back-end takes 1 input and gives %zu outputs; model %s declares %zu and %zu",
              def.backend_name.c_str(), kNumOutputs, def.name.c_str(), def.num_inputs,
              def.num_outputs);
    return false;
  }
  const larodTensor* input = infReq->inputs[0];
  for (const larodTensor* t : infReq->inputs) {
    if (t->fd < 0) {
      set_error(error, LAROD_ERROR_FD, "input tensor %zu is bound to no descriptor", t->index);
      return false;
    }
  }
  for (const larodTensor* t : infReq->outputs) {
    if (t->fd < 0) {
      set_error(error, LAROD_ERROR_FD, "output tensor %zu is bound to no descriptor", t->index);
      return false;
    }
  }

  // The input file must hold exactly the model's image: a file of another
  // size means the application and the model disagree on the input size.
  struct stat st;
  if (fstat(input->fd, &st) != 0) {
    set_error(error, LAROD_ERROR_FD, "cannot examine the input tensor (fd %d): %s", input->fd,
              g_strerror(errno));
    return false;
  }
  if (static_cast<size_t>(st.st_size) != input->byte_size) {
    set_error(error, LAROD_ERROR_TENSOR_MISMATCH,
              "the input tensor file holds %lld bytes, model %s needs %zu (%dx%dx3)",
              static_cast<long long>(st.st_size), def.name.c_str(), input->byte_size,
              def.input_width, def.input_height);
    return false;
  }

  // Read the input image through its descriptor (from its start), into a
  // buffer each thread keeps from one inference to the next: a new one
  // would be zeroed and fault its pages in on every frame.
  thread_local std::vector<uint8_t> rgb;
  // The size can change when one thread runs models of different input sizes. Leftover bytes of
  // the last image do no harm, since the loop below overwrites the whole buffer or the call fails.
  rgb.resize(input->byte_size);
  size_t got = 0;
  while (got < rgb.size()) {
    ssize_t n = pread(input->fd, rgb.data() + got, rgb.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_error(error, LAROD_ERROR_FD, "cannot read the input tensor (fd %d): %s", input->fd,
                g_strerror(errno));
      return false;
    }
    // The size was right a moment ago, so an early end means the file shrank in between. Without
    // this return the loop would spin forever.
    if (n == 0) {
      set_error(error, LAROD_ERROR_FD,
                "the input tensor file holds %zu bytes, model %s needs %zu (%dx%dx3)", got,
                def.name.c_str(), rgb.size(), def.input_width, def.input_height);
      return false;
    }
    got += static_cast<size_t>(n);
  }

  std::vector<larod_host::Detection> detections;
  std::string why;
  if (!def.backend->detect(rgb.data(), def.input_width, def.input_height, &detections, &why)) {
    set_error(error, LAROD_ERROR_INFERENCE, "%s", why.c_str());
    return false;
  }
  // The first 25 are kept, so a back-end that can find more has to put its most important
  // detections first.
  if (detections.size() > kMaxDetections) detections.resize(kMaxDetections);

  // Outputs have a fixed size whatever was found, and unused places stay zero. With 3 detections,
  // floats 0 to 11 of locations are filled and 12 to 99 are 0; the count tells the reader where to
  // stop.
  std::vector<float> locations(kMaxDetections * 4, 0.0f);
  std::vector<float> classes(kMaxDetections, 0.0f);
  std::vector<float> scores(kMaxDetections, 0.0f);
  for (size_t i = 0; i < detections.size(); ++i) {
    locations[4 * i + 0] = detections[i].top;
    locations[4 * i + 1] = detections[i].left;
    locations[4 * i + 2] = detections[i].bottom;
    locations[4 * i + 3] = detections[i].right;
    classes[i] = detections[i].class_index;
    scores[i] = detections[i].score;
  }
  float count = static_cast<float>(detections.size());
  // The order must match output_bytes, which gives the length for each index; swapping two entries
  // would read past the end of the smaller array.
  const void* outputs[kNumOutputs] = {locations.data(), classes.data(), scores.data(), &count};
  for (size_t i = 0; i < kNumOutputs; ++i) {
    // Unlike the input, outputs are written at the descriptor's current offset, which moves on. A
    // caller that wants each result at the start of its file rewinds before every run; otherwise a
    // second run puts its locations at bytes 400 to 799.
    if (!write_all(infReq->outputs[i]->fd, outputs[i], output_bytes(i), &why)) {
      set_error(error, LAROD_ERROR_FD, "cannot write output tensor %zu (fd %d): %s", i,
                infReq->outputs[i]->fd, why.c_str());
      return false;
    }
  }
  return true;
}

}  // extern "C"
