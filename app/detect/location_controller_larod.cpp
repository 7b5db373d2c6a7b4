// The person detector: stream choice and start, model set-up in larod, the
// per-frame conversion and inference, and the box filters and decoding.
#include "location_controller_larod.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>
#include <vdo-channel.h>
#include <vdo-map.h>
#include <vdo-types.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "detection_filters.h"
#include "imgconverter.h"
#include "larod_autoptr.h"

namespace {

// Finds people in camera frames and keeps the result of the latest analysis. init_larod must
// succeed first: it starts the stream, loads the model and ties the tensors to memory-mapped
// files. Each larod_prepare_data_and_do_ai then converts one frame into the input file, lets larod
// fill the output files and filters the scores there in place. get_locations and get_person_boxes
// read those same buffers, so their answer holds until the next inference overwrites them. The
// rules themselves are the detection_filters functions, which get the buffers, crop window and
// threshold from small helpers here.
const unsigned int CHANNELS = 3;
// A model file name must name a file in the package directory itself.
bool is_plain_file_name(const std::string& name) {
  // Refusing every slash also covers relative climbs such as "../x", while "." and ".." need their
  // own test because they name directories without one. A name like "a..b" passes.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

// Only sets defaults; no stream, connection or file is opened until init_larod. The null handles
// and the descriptor -1 tell the destructor what was never acquired, 0 being a valid descriptor.
// m_NumberofResults sizes the output files for 100 detections, of which the first m_MaxResults,
// 12, are examined.
location_controller_larod::location_controller_larod()
    : m_IgnoredLeftStripeW(0),
      m_IgnoredRightStripeW(0),
      m_ModelWidth(300),
      m_ModelHeight(300),
      m_IterationTime(500),
      m_Overlap(0.4f),
      m_TinyAnomalyMaxAreaPercent(0.005f),
      m_HugeAnomalyMaxAreaPercent(0.7f),
      m_Person(0),
      m_MaxResults(12),
      m_StreamWidth(0),
      m_StreamHeight(0),
      m_Threshold(0.35f),
      m_Input(nullptr),
      m_OutputClasses(nullptr),
      m_OutputScores(nullptr),
      m_OutputLocations(nullptr),
      m_LarodInputFileName("/tmp/larod.in.test-XXXXXX"),
      m_LarodOutputLocationsFileName("/tmp/larod.out0.test-XXXXXX"),
      m_LarodOutputClassesFileName("/tmp/larod.out1.test-XXXXXX"),
      m_LarodOutputScoresFileName("/tmp/larod.out2.test-XXXXXX"),
      m_LarodOutputNumDetectionsFileName("/tmp/larod.out3.test-XXXXXX"),
      m_LarodConn(nullptr),
      m_LarodModel(nullptr),
      m_LarodModelFd(-1),
      m_LarodError(nullptr),
      m_NumberofResults(100),
      m_LarodChipType(LAROD_CHIP_INVALID),
      m_LarodInputTensors(nullptr),
      m_LarodNumInputs(0),
      m_LarodOutputTensors(nullptr),
      m_LarodNumOutputs(0),
      m_LarodInfReq(nullptr),
      m_VDOStream(nullptr),
      m_error(nullptr),
      m_buf(nullptr),
      m_nv12Data(nullptr),
      m_IsPortrait(false),
      m_OverlapTouched{} {}

// Releases in reverse order of dependence: the request refers to the tensors, and deleting the
// model in the service needs the connection, so disconnecting comes last. It has to cope with
// set-up having stopped at any step.
location_controller_larod::~location_controller_larod() {
  // g_object_unref requires a real object, and the stream is missing when set-up failed before
  // creating it.
  if (m_VDOStream != nullptr) {
    g_object_unref(m_VDOStream);
  }
  larodDestroyInferenceRequest(&m_LarodInfReq);
  larodDestroyTensors(&m_LarodInputTensors, m_LarodNumInputs);
  larodDestroyTensors(&m_LarodOutputTensors, m_LarodNumOutputs);
  // A detector that never connected or never loaded its model has nothing to
  // delete or disconnect (a test binary only listing its tests, a failed
  // set-up): asking larod anyway would log failures that did not happen.
  if (m_LarodConn != nullptr && m_LarodModel != nullptr) {
    g_autoptr(larodError) error = nullptr;
    // Removes the model from the service; larodDestroyModel below frees only this process's handle
    // to it.
    if (!larodDeleteModel(m_LarodConn, m_LarodModel, &error)) {
      syslog(LOG_ERR, "Failed to delete larod model: %s", error ? error->msg : "N/A");
    }
  }
  larodDestroyModel(&m_LarodModel);
  if (m_LarodConn != nullptr) {
    g_autoptr(larodError) error = nullptr;
    if (!larodDisconnect(&m_LarodConn, &error)) {
      syslog(LOG_ERR, "Failed to disconnect from larod: %s", error ? error->msg : "N/A");
    }
  }
  // Nothing refers to these any more; free them with the object.
  larodClearError(&m_LarodError);
  g_clear_error(&m_error);
  if (m_LarodModelFd >= 0) close(m_LarodModelFd);
}

// Picks the smallest offered size that covers the request and is close to 16:9. For a request of
// 300x300, 480x270 is too low, 640x480 has the wrong shape, and 640x360 wins over 1280x720. When
// nothing fits, the request itself is returned and the result is still true; false means that VDO
// could not be queried.
bool location_controller_larod::choose_resolution(unsigned int reqWidth, unsigned int reqHeight,
                                                  unsigned int* chosenWidth,
                                                  unsigned int* chosenHeight) {
  assert(chosenWidth != nullptr && chosenHeight != nullptr);
  g_autoptr(GError) error = nullptr;
  g_autoptr(VdoChannel) channel = vdo_channel_get(1, &error);
  if (channel == nullptr) {
    syslog(LOG_ERR, "%s: Failed vdo_channel_get(): %s", "choose_resolution",
           error ? error->message : "N/A");
    return false;
  }
  g_autofree VdoResolutionSet* set = vdo_channel_get_resolutions(channel, nullptr, &error);
  if (set == nullptr) {
    syslog(LOG_ERR, "%s: Failed vdo_channel_get_resolutions(): %s", "choose_resolution",
           error ? error->message : "N/A");
    return false;
  }

  // Signed so that -1 can stand for "nothing found yet", since index 0 is a valid choice.
  ssize_t bestResolutionIdx = -1;
  unsigned int bestResolutionArea = UINT32_MAX;
  for (size_t i = 0; i < set->count; ++i) {
    const VdoResolution& res = set->resolutions[i];
    float f_ratio = (float)((double)(float)res.width / (double)(float)res.height);
    // The two bounds lie 0.1 on either side of 16/9, which admits sizes whose ratio is off by a
    // few rounded pixels.
    if (res.width >= reqWidth && res.height >= reqHeight && (double)f_ratio < 1.877777 &&
        (double)f_ratio > 1.677777) {
      unsigned int area = res.width * res.height;
      syslog(LOG_INFO, "%s: Possible stream w/h=%u x %u.\n", "choose_resolution", res.width,
             res.height);
      // Strictly smaller, so the first of several sizes with equal area is kept.
      if (area < bestResolutionArea) {
        bestResolutionIdx = (ssize_t)i;
        bestResolutionArea = area;
      }
    }
  }

  *chosenWidth = reqWidth;
  *chosenHeight = reqHeight;
  if (bestResolutionIdx >= 0) {
    *chosenWidth = set->resolutions[bestResolutionIdx].width;
    *chosenHeight = set->resolutions[bestResolutionIdx].height;
    syslog(LOG_INFO, "%s: We select stream w/h=%u x %u based on VDO channel info.\n",
           "choose_resolution", *chosenWidth, *chosenHeight);
  } else {
    syslog(LOG_WARNING,
           "%s: VDO channel info contains no reslution info. Fallback to client-requested stream "
           "resolution.",
           "choose_resolution");
  }
  return true;
}

// Set-up in the order the steps below need: the stream fixes the stream and
// model sizes, the model file and the connection give the model, the model
// gives the tensors, the tensors and files give the inference request. The
// first step that fails has logged why and ends set-up; what it reached
// stays for the destructor to release.
bool location_controller_larod::init_larod(std::string i_app_name, std::string s_ModelName,
                                           std::string s_LabelName, int i_LandscapeModelWidth,
                                           int i_LandscapeModelHeight, larodChip l_larodChipType,
                                           int i_MainLoopTime, bool b_IsPortrait) {
  // Must be set before start_stream, which reads it to decide on rotation and on swapping the
  // sizes.
  m_IsPortrait = b_IsPortrait;
  m_LarodChipType = l_larodChipType;
  m_IterationTime = i_MainLoopTime;
  reset_larod_state();

  // Comes before the tensor files because it fixes m_ModelWidth and m_ModelHeight, from which the
  // input file's size is computed.
  if (!start_stream(i_LandscapeModelWidth, i_LandscapeModelHeight)) return false;

  m_app_name = i_app_name;
  m_ModelFileName = s_ModelName;
  m_LabelFileName = s_LabelName;
  // Only joins strings; open_model_file checks the name before the path is used to open anything.
  set_paths();

  if (!open_model_file()) return false;
  syslog(LOG_INFO, "Setting up larod connection with chip %d and model %s", m_LarodChipType,
         m_ModelPath.c_str());
  if (!larod_setup()) return false;
  if (!create_tensor_files()) return false;
  if (!bind_input_tensor()) return false;
  if (!bind_output_tensors()) return false;

  // The literal 1 and 4 are the tensor counts that bind_input_tensor and bind_output_tensors have
  // just insisted on.
  m_LarodInfReq = larodCreateInferenceRequest(m_LarodModel, m_LarodInputTensors, 1,
                                              m_LarodOutputTensors, 4, &m_LarodError);
  if (m_LarodInfReq == nullptr) {
    syslog(LOG_INFO, "Failed creating inference request: %s", m_LarodError->msg);
    return false;
  }

  syslog(LOG_INFO, "Start fetching video frames from VDO");
  // Taken once and used for every frame, so the mapped files must not be replaced while the
  // detector runs. The number of detections is bound as an output but not read: the filters go
  // through a fixed m_MaxResults entries and leave it to the scores to rule out the rest.
  m_OutputLocations = (float*)m_LarodOutputLocationsFile->getBuffer();
  m_OutputClasses = (float*)m_LarodOutputClassesFile->getBuffer();
  m_OutputScores = (float*)m_LarodOutputScoresFile->getBuffer();
  return true;
}

// Forgets the handles without releasing them, so it belongs before anything has been acquired.
void location_controller_larod::reset_larod_state() {
  m_LarodError = nullptr;
  m_LarodConn = nullptr;
  m_LarodModel = nullptr;
  m_LarodInputTensors = nullptr;
  m_LarodOutputTensors = nullptr;
  m_LarodInfReq = nullptr;
  m_LarodNumInputs = 0;
  m_LarodNumOutputs = 0;
  m_LarodModelFd = -1;
}

// The stream: a 16:9 size the channel offers, turned in portrait, where the
// model's width and height swap too.
bool location_controller_larod::start_stream(int i_LandscapeModelWidth,
                                             int i_LandscapeModelHeight) {
  unsigned int a_StreamWidth = 0;
  unsigned int a_StreamHeight = 0;
  if (!choose_resolution((unsigned int)i_LandscapeModelWidth, (unsigned int)i_LandscapeModelHeight,
                         &a_StreamWidth, &a_StreamHeight)) {
    syslog(LOG_ERR, "%s: Failed choosing stream resolution", "init_larod");
    return false;
  }
  unsigned int aRotation = 0;
  // VDO is asked for the landscape size plus a rotation, while the members hold the size after
  // turning. A 640x360 choice becomes a 360x640 stream, and a 480x270 model is run as 270x480.
  if (m_IsPortrait) {
    m_StreamWidth = a_StreamHeight;
    m_StreamHeight = a_StreamWidth;
    m_ModelWidth = i_LandscapeModelHeight;
    m_ModelHeight = i_LandscapeModelWidth;
    aRotation = 90;
  } else {
    m_StreamWidth = a_StreamWidth;
    m_StreamHeight = a_StreamHeight;
    m_ModelWidth = i_LandscapeModelWidth;
    m_ModelHeight = i_LandscapeModelHeight;
  }

  m_error = nullptr;
  g_autoptr(VdoMap) a_Settings = vdo_map_new();
  vdo_map_set_uint32(a_Settings, "channel", 1);
  vdo_map_set_uint32(a_Settings, "format", VDO_FORMAT_YUV);
  vdo_map_set_uint32(a_Settings, "width", a_StreamWidth);
  vdo_map_set_uint32(a_Settings, "height", a_StreamHeight);
  vdo_map_set_uint32(a_Settings, "rotation", aRotation);
  // From here on the stream is owned by the object: a later failure returns at once and the
  // destructor drops the reference.
  m_VDOStream = vdo_stream_new(a_Settings, nullptr, &m_error);
  if (m_VDOStream == nullptr) return false;
  if (!vdo_stream_attach(m_VDOStream, nullptr, &m_error)) return false;
  // The settings VDO really applied are read for the log line, yet failing to get them ends set-up
  // too.
  g_autoptr(VdoMap) a_Effective = vdo_stream_get_settings(m_VDOStream, &m_error);
  if (a_Effective == nullptr) return false;
  syslog(LOG_INFO, "Starting stream: %s, %ux%u, rotation %u, %u fps\n", "VDO_FORMAT_YUV",
         vdo_map_get_uint32(a_Effective, "width", 0), vdo_map_get_uint32(a_Effective, "height", 0),
         vdo_map_get_uint32(a_Effective, "rotation", 0),
         vdo_map_get_uint32(a_Effective, "framerate", 0));
  return vdo_stream_start(m_VDOStream, &m_error);
}

// The name comes from the parameter store: it may only name a file of the
// package, never one elsewhere.
bool location_controller_larod::open_model_file() {
  // This test has to stay ahead of open, because m_ModelPath already contains the name as it was
  // given.
  if (!is_plain_file_name(m_ModelFileName)) {
    syslog(LOG_ERR, "%s: Refusing model file name '%s': it must be a file name without directory",
           "init_larod", m_ModelFileName.c_str());
    return false;
  }
  // Kept open for larod_setup, which hands the descriptor to larodLoadModel; the destructor closes
  // it.
  m_LarodModelFd = open(m_ModelPath.c_str(), O_RDONLY);
  if (m_LarodModelFd < 0) {
    syslog(LOG_INFO, "Unable to open model file %s: %s", m_ModelPath.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// The tensor files. A file that cannot be made has logged why; set-up ends.
bool location_controller_larod::create_tensor_files() {
  // MemoryMappedFile reports failure by throwing a string, which becomes a plain false here so
  // that init_larod can treat this step like the others. Files made before the failing one stay
  // with their owners.
  try {
    // One byte per colour channel of each model pixel: a 300x300 model needs 300 * 300 * 3 =
    // 270000.
    m_LarodInputFile.reset(
        new MemoryMappedFile(m_LarodInputFileName, m_ModelWidth * m_ModelHeight * (int)CHANNELS));
    // Four coordinates per detection, against one value each for the class and the score.
    m_LarodOutputLocationsFile.reset(
        new MemoryMappedFile(m_LarodOutputLocationsFileName, 4 * m_NumberofResults));
    m_LarodOutputClassesFile.reset(
        new MemoryMappedFile(m_LarodOutputClassesFileName, m_NumberofResults));
    m_LarodOutputScoresFile.reset(
        new MemoryMappedFile(m_LarodOutputScoresFileName, m_NumberofResults));
    m_LarodOutputNumDetectionsFile.reset(
        new MemoryMappedFile(m_LarodOutputNumDetectionsFileName, 1));
  } catch (const char*) {
    return false;
  }
  return true;
}

// Creates the model's input tensor and points it at the input file. The binding is made once:
// afterwards a picture written through the mapping is what the service reads, with no further call
// per frame.
bool location_controller_larod::bind_input_tensor() {
  m_LarodInputTensors = larodCreateModelInputs(m_LarodModel, &m_LarodNumInputs, &m_LarodError);
  if (m_LarodInputTensors == nullptr) {
    syslog(LOG_INFO, "Failed retrieving input tensors: %s", m_LarodError->msg);
    return false;
  }
  // init_larod passes exactly one input to the inference request, and a single picture is all the
  // detector can supply.
  if (m_LarodNumInputs != 1) {
    syslog(LOG_INFO, "Model has %zu inputs, app only supports 1 input tensor.", m_LarodNumInputs);
    return false;
  }
  syslog(LOG_INFO, "Finished with input tensor setup %d InputFD",
         m_LarodInputFile->getFileDescriptor());
  if (!larodSetTensorFd(m_LarodInputTensors[0], m_LarodInputFile->getFileDescriptor(),
                        &m_LarodError)) {
    syslog(LOG_ERR, "Failed setting input tensor fd: %s", m_LarodError->msg);
    return false;
  }
  return true;
}

// Ties each of the model's four outputs to its own mapped file, so the results appear in the
// buffers that the filters read.
bool location_controller_larod::bind_output_tensors() {
  m_LarodOutputTensors = larodCreateModelOutputs(m_LarodModel, &m_LarodNumOutputs, &m_LarodError);
  if (m_LarodOutputTensors == nullptr) {
    syslog(LOG_INFO, "Failed retrieving output tensors: %s", m_LarodError->msg);
    return false;
  }
  // Also keeps the loop below, which indexes four tensors, within the array larod returned.
  if (m_LarodNumOutputs != 4) {
    syslog(LOG_INFO, "Model has %zu outputs, need 4 output tensor.", m_LarodNumOutputs);
    return false;
  }
  // The position in this table is the index of the output tensor. Exchanging two rows would make
  // the filters read, say, classes as scores, without an error from any call here. Each message
  // must keep exactly one %s, as it serves as the format string below.
  const struct {
    MemoryMappedFile* file;
    const char* message;
  } a_Outputs[4] = {
      {m_LarodOutputLocationsFile.get(), "Failed setting locations (0) tensor fd: %s"},
      {m_LarodOutputClassesFile.get(), "Failed setting classes (1) tensor fd: %s"},
      {m_LarodOutputScoresFile.get(), "Failed setting scores (2) tensor fd: %s"},
      {m_LarodOutputNumDetectionsFile.get(), "Failed setting Num of Detections (3) tensor fd: %s"},
  };
  for (int i = 0; i < 4; ++i) {
    if (!larodSetTensorFd(m_LarodOutputTensors[i], a_Outputs[i].file->getFileDescriptor(),
                          &m_LarodError)) {
      syslog(LOG_INFO, a_Outputs[i].message, m_LarodError->msg);
      return false;
    }
  }
  return true;
}

// Runs after start_stream, so the sizes logged are those after a portrait turn. No separator goes
// between SDM_PACKAGES_DIR and the application name, so the constant has to end in a slash.
void location_controller_larod::set_paths() {
  m_ModelPath = std::string(SDM_PACKAGES_DIR) + m_app_name + "/" + m_ModelFileName;
  m_LabelPath = std::string(SDM_PACKAGES_DIR) + m_app_name + "/" + m_LabelFileName;
  syslog(LOG_INFO, "%s: %s, Model %dx%d, Stream %dx%d", "set_paths", m_ModelFileName.c_str(),
         m_ModelWidth, m_ModelHeight, m_StreamWidth, m_StreamHeight);
}

// Connects, selects the chip, then loads the model. The chip has to come first because it is a
// setting of the connection and larodLoadModel takes no chip of its own. A failure after
// connecting disconnects straight away instead of leaving that to the destructor.
bool location_controller_larod::larod_setup() {
  if (!larodConnect(&m_LarodConn, &m_LarodError)) {
    syslog(LOG_ERR, "%s: Could not connect to larod: %s", "larod_setup", m_LarodError->msg);
    return false;
  }
  if (m_LarodChipType == LAROD_CHIP_INVALID) {
    syslog(LOG_ERR, "Chip type is invalid");
    larodDisconnect(&m_LarodConn, nullptr);
    return false;
  }
  if (!larodSetChip(m_LarodConn, m_LarodChipType, &m_LarodError)) {
    syslog(LOG_ERR, "%s: Could not select chip %d: %s", "larod_setup", m_LarodChipType,
           m_LarodError->msg);
    larodDisconnect(&m_LarodConn, nullptr);
    return false;
  }
  // Public access lets other larod sessions use the loaded model too. The file name serves as the
  // model's name in the service.
  m_LarodModel = larodLoadModel(m_LarodConn, m_LarodModelFd, LAROD_ACCESS_PUBLIC,
                                m_ModelFileName.c_str(), &m_LarodError);
  if (m_LarodModel == nullptr) {
    syslog(LOG_INFO, "%s: Unable to load model: %s", "larod_setup", m_LarodError->msg);
    larodDisconnect(&m_LarodConn, nullptr);
    return false;
  }
  syslog(LOG_INFO, "Model loaded successfully");
  return true;
}

bool location_controller_larod::get_is_TPU() {
  return m_LarodChipType == LAROD_CHIP_TPU;
}
// The size after rotation, the one foot points and boxes are measured in; it is 0 until
// start_stream has chosen a size.
int location_controller_larod::get_stream_width() {
  return (int)m_StreamWidth;
}
int location_controller_larod::get_stream_height() {
  return (int)m_StreamHeight;
}
int location_controller_larod::get_iteration_time() {
  return m_IterationTime;
}

// Runs one full analysis: fetch a frame, convert, infer, give the frame back, filter. Returns 0
// when the results are ready to read and 1 when this round produced none.
int location_controller_larod::larod_prepare_data_and_do_ai() {
  // GLib expects an error slot to be empty when it is passed on, so whatever an earlier frame left
  // is dropped first.
  g_clear_error(&m_error);
  m_buf = nullptr;
  m_nv12Data = nullptr;

  m_buf = vdo_stream_get_buffer(m_VDOStream, &m_error);
  if (m_buf == nullptr) {
    // No frame: nothing to convert and nothing to give back.
    syslog(LOG_ERR, "%s: Failed vdo_stream_get_buffer(): %s", "larod_prepare_data_and_do_ai",
           m_error ? m_error->message : "N/A");
    g_clear_error(&m_error);
    return 1;
  }
  m_nv12Data = (uint8_t*)vdo_buffer_get_data(m_buf);

  // A failed conversion leaves the input buffer as it was, so the inference below then sees the
  // picture converted last.
  if (!convertCropScaleU8yuvToRGB(m_nv12Data, m_StreamWidth, m_StreamHeight,
                                  (uint8_t*)m_LarodInputFile->getBuffer(),
                                  (unsigned int)m_ModelWidth, (unsigned int)m_ModelHeight)) {
    syslog(LOG_ERR,
           "%s: Failed img scale/convert in convertCropScaleU8yuvToRGB() (continue anyway)",
           "larod_prepare_data_and_do_ai");
  }

  // The service writes each output at its descriptor's offset.
  m_LarodOutputLocationsFile->rewind();
  m_LarodOutputClassesFile->rewind();
  m_LarodOutputScoresFile->rewind();
  m_LarodOutputNumDetectionsFile->rewind();

  if (!larodRunInference(m_LarodConn, m_LarodInfReq, &m_LarodError)) {
    syslog(LOG_INFO, "Unable to run inference on model %s: %s (%d)", m_ModelPath.c_str(),
           m_LarodError->msg, m_LarodError->code);
    // The frame goes back on this path as well; the stream has a limited number of buffers and
    // would run dry if failures kept them.
    vdo_stream_buffer_unref(m_VDOStream, &m_buf, &m_error);
    return 1;
  }
  // The frame can go back before filtering, because the filters work only on the output files.
  if (!vdo_stream_buffer_unref(m_VDOStream, &m_buf, &m_error)) {
    return 1;
  }

  // The order matters. The scores are copied before the filters overwrite them, and the area
  // limits run before the overlap filter so that an oversized false box is gone before it could
  // drop the real people inside it.
  keep_model_scores();
  remove_anomalies();
  apply_non_maximum_suppression();
  return 0;
}

// person_rule reads the threshold at every call, so a change made between an analysis and
// get_locations already affects that answer. It must not be below k_SuppressedScore, 0.01, or
// detections the filters dropped would count as people again.
void location_controller_larod::set_sensitivity(float i_threshold) {
  m_Threshold = i_threshold;
}

bool location_controller_larod::is_person(int i_Index) const {
  return detection_is_person(detections(), i_Index, person_rule());
}

// A view of the mapped output buffers, not a copy: lowering a score through it changes what every
// later call sees, even though this method is const. The pointers are set at the end of
// init_larod.
t_Detections location_controller_larod::detections() const {
  return {m_OutputLocations, m_OutputClasses, m_OutputScores, m_MaxResults};
}

t_PersonRule location_controller_larod::person_rule() const {
  return {m_Person, m_Threshold};
}

// Worked out afresh from the sizes start_stream fixed, the same four that the conversion gets, so
// boxes and picture share one crop.
t_ModelWindow location_controller_larod::window() const {
  return model_window(m_StreamWidth, m_StreamHeight, m_ModelWidth, m_ModelHeight);
}

// With a 640x360 stream and a 300x300 model the window is 360x360, or 129600 pixels, so the
// default limits are 648 and 90720: a 20x30 box is dropped and a 20x40 one stays.
int location_controller_larod::remove_anomalies() {
  suppress_anomalies(detections(), window(), person_rule(), m_TinyAnomalyMaxAreaPercent,
                     m_HugeAnomalyMaxAreaPercent);
  return 0;
}

// Clears and refills m_OverlapTouched, which get_person_boxes reads later. One line is logged for
// each pair whose smaller box had no area.
int location_controller_larod::apply_non_maximum_suppression() {
  int a_Degenerate =
      suppress_overlaps(detections(), window(), person_rule(), m_Overlap, m_OverlapTouched);
  for (int i = 0; i < a_Degenerate; ++i) syslog(LOG_INFO, "SmallerArea is 0");
  return 0;
}

// Handles a single person and, unlike the full pass, adds to the marks in m_OverlapTouched without
// clearing them. The index is taken as given: whether it is a person is not checked here.
int location_controller_larod::lower_the_threshold_of_any_person_overlapping_this_one(
    int ThisOneIndex) {
  int a_Degenerate = suppress_overlapping_with(detections(), window(), person_rule(), m_Overlap,
                                               ThisOneIndex, m_OverlapTouched);
  for (int i = 0; i < a_Degenerate; ++i) syslog(LOG_INFO, "SmallerArea is 0");
  return 0;
}

// Both arguments point to four normalised values in the model's order of top, left, bottom, right.
// A pair without a usable area counts as not overlapping.
bool location_controller_larod::DoTheseOverlap(float* i_ThisOneLocationCoordinates,
                                               float* i_StrangerLocationCoordinates,
                                               int /*stranger_id*/) {
  t_BoxOverlap a_Verdict = boxes_overlap(window(), i_ThisOneLocationCoordinates,
                                         i_StrangerLocationCoordinates, m_Overlap);
  if (a_Verdict == t_BoxOverlap::k_Degenerate) syslog(LOG_INFO, "SmallerArea is 0");
  return a_Verdict == t_BoxOverlap::k_Overlapping;
}

// Relies on the scores the filters have lowered, so only surviving people yield a point.
t_Polygon location_controller_larod::get_locations() {
  return foot_points(detections(), window(), person_rule());
}

// Copies the scores of the examined detections before the filters run; the
// vector keeps its size, so this allocates only on the first frame.
void location_controller_larod::keep_model_scores() {
  m_ModelScores.assign(m_OutputScores, m_OutputScores + m_MaxResults);
}

// Every detection that entered the filters, with the filters' verdict (see
// person_boxes).
std::vector<t_PersonBox> location_controller_larod::get_person_boxes() const {
  // Before the first completed inference no scores have been kept, so the count passed is 0 and
  // the list comes back empty.
  return person_boxes(detections(), m_ModelScores.data(), (int)m_ModelScores.size(), window(),
                      person_rule(), m_OverlapTouched);
}
