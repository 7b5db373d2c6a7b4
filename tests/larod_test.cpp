// The host inference service: chips, host model files, tensors bound to
// descriptors, inference through the descriptors, and the blob back-end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <larod.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "host_fixture.h"

namespace {

class LarodTest : public ::testing::Test {
 protected:
  void TearDown() override {
    larodDestroyInferenceRequest(&request_);
    larodDestroyTensors(&inputs_, num_inputs_);
    larodDestroyTensors(&outputs_, num_outputs_);
    larodDestroyModel(&model_);
    if (conn_) larodDisconnect(&conn_, nullptr);
    larodClearError(&error_);
    for (int fd : fds_) close(fd);
  }

  int model_fd(const std::string& text) {
    std::string path = camera_.dir + "/m" + std::to_string(fds_.size()) + ".model";
    std::ofstream(path) << text;
    int fd = open(path.c_str(), O_RDONLY);
    fds_.push_back(fd);
    return fd;
  }

  // A temporary file of `size` zero bytes.
  int tensor_file(size_t size) {
    std::string path = camera_.dir + "/tXXXXXX";
    int fd = mkstemp(&path[0]);
    unlink(path.c_str());
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    fds_.push_back(fd);
    return fd;
  }

  // Loads `text`, binds the input to an RGB file of w x h and the outputs to
  // fresh files, and creates the request.
  void set_up_model(const std::string& text, int w, int h) {
    ASSERT_TRUE(larodConnect(&conn_, &error_));
    model_ = larodLoadModel(conn_, model_fd(text), LAROD_ACCESS_PUBLIC, "m", &error_);
    ASSERT_NE(model_, nullptr) << error_->msg;
    inputs_ = larodCreateModelInputs(model_, &num_inputs_, &error_);
    outputs_ = larodCreateModelOutputs(model_, &num_outputs_, &error_);
    ASSERT_EQ(num_inputs_, 1u);
    ASSERT_EQ(num_outputs_, 4u);
    input_fd_ = tensor_file(size_t(w) * h * 3);
    ASSERT_TRUE(larodSetTensorFd(inputs_[0], input_fd_, &error_));
    for (size_t i = 0; i < 4; ++i) {
      out_fd_[i] = tensor_file(0);
      ASSERT_TRUE(larodSetTensorFd(outputs_[i], out_fd_[i], &error_));
    }
    request_ = larodCreateInferenceRequest(model_, inputs_, 1, outputs_, 4, &error_);
    ASSERT_NE(request_, nullptr);
  }

  void write_input(const std::vector<uint8_t>& rgb) {
    ASSERT_EQ(pwrite(input_fd_, rgb.data(), rgb.size(), 0), ssize_t(rgb.size()));
  }

  std::vector<float> read_output(size_t i, size_t floats, off_t at = 0) {
    std::vector<float> v(floats);
    EXPECT_EQ(pread(out_fd_[i], v.data(), floats * 4, at), ssize_t(floats * 4));
    return v;
  }

  HostCamera camera_;
  std::vector<int> fds_;
  larodConnection* conn_ = nullptr;
  larodModel* model_ = nullptr;
  larodError* error_ = nullptr;
  larodTensor** inputs_ = nullptr;
  larodTensor** outputs_ = nullptr;
  size_t num_inputs_ = 0, num_outputs_ = 0;
  larodInferenceRequest* request_ = nullptr;
  int input_fd_ = -1;
  int out_fd_[4] = {-1, -1, -1, -1};
};

// Paints a w x h RGB image grey with filled rectangles.
struct Block {
  int x0, y0, x1, y1;
  uint8_t r, g, b;
};
std::vector<uint8_t> picture(int w, int h, const std::vector<Block>& blocks) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3, 90);
  for (const Block& b : blocks) {
    for (int y = b.y0; y < b.y1; ++y) {
      for (int x = b.x0; x < b.x1; ++x) {
        uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
        p[0] = b.r;
        p[1] = b.g;
        p[2] = b.b;
      }
    }
  }
  return rgb;
}

TEST_F(LarodTest, OffersTheCpuAndTheTpuAndRefusesOtherChips) {
  ASSERT_TRUE(larodConnect(&conn_, &error_));
  larodChip* chips = nullptr;
  size_t n = 0;
  ASSERT_TRUE(larodListChips(conn_, &chips, &n, &error_));
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(chips[0], LAROD_CHIP_CPU);
  EXPECT_EQ(chips[1], LAROD_CHIP_TPU);
  free(chips);
  for (int chip : {0, 1, 3, 5}) {
    EXPECT_FALSE(larodSetChip(conn_, static_cast<larodChip>(chip), &error_)) << chip;
    ASSERT_NE(error_, nullptr);
    EXPECT_EQ(error_->code, LAROD_ERROR_INVALID_CHIP);
  }
  EXPECT_TRUE(larodSetChip(conn_, LAROD_CHIP_TPU, &error_));
  model_ =
      larodLoadModel(conn_, model_fd("[model]\nbackend=blob\n"), LAROD_ACCESS_PUBLIC, "b", &error_);
  ASSERT_NE(model_, nullptr);
  EXPECT_EQ(larodGetModelChip(model_, nullptr), LAROD_CHIP_TPU);
  EXPECT_STREQ(larodGetModelName(model_, nullptr), "b");
}

TEST_F(LarodTest, MalformedModelFilesAreRefusedWithAReason) {
  ASSERT_TRUE(larodConnect(&conn_, &error_));
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"not a key file", "not a host model file"},
      {"[model]\ninputs=1\n", "names no back-end"},
      {"[model]\nbackend=magic\n", "unknown back-end \"magic\""},
      {"[model]\nbackend=blob\ninput-width=0\n", "input-width"},
      {"[model]\nbackend=blob\n[blob]\nmin-saturation=2\n", "min-saturation"},
  };
  for (const Case& c : cases) {
    larodModel* m = larodLoadModel(conn_, model_fd(c.text), LAROD_ACCESS_PUBLIC, "x", &error_);
    EXPECT_EQ(m, nullptr) << c.text;
    ASSERT_NE(error_, nullptr);
    EXPECT_EQ(error_->code, LAROD_ERROR_LOAD_MODEL);
    EXPECT_NE(std::string(error_->msg).find(c.reason), std::string::npos) << error_->msg;
  }
  EXPECT_EQ(larodLoadModel(conn_, -1, LAROD_ACCESS_PUBLIC, "x", &error_), nullptr);
  EXPECT_EQ(error_->code, LAROD_ERROR_FD);
}

TEST_F(LarodTest, ModelsDeclareTheirTensorCountsAndSizes) {
  ASSERT_TRUE(larodConnect(&conn_, &error_));
  model_ = larodLoadModel(
      conn_,
      model_fd("[model]\nbackend=blob\ninputs=2\noutputs=3\ninput-width=480\ninput-height=270\n"),
      LAROD_ACCESS_PUBLIC, "x", &error_);
  ASSERT_NE(model_, nullptr);
  inputs_ = larodCreateModelInputs(model_, &num_inputs_, &error_);
  outputs_ = larodCreateModelOutputs(model_, &num_outputs_, &error_);
  EXPECT_EQ(num_inputs_, 2u);
  EXPECT_EQ(num_outputs_, 3u);
  EXPECT_EQ(larodGetTensorByteSize(inputs_[0], nullptr), 480u * 270 * 3);
  EXPECT_EQ(larodGetTensorByteSize(outputs_[0], nullptr), 400u);
  EXPECT_EQ(larodGetTensorByteSize(outputs_[2], nullptr), 100u);
  // A request must match the model's counts.
  EXPECT_EQ(larodCreateInferenceRequest(model_, inputs_, 1, outputs_, 3, &error_), nullptr);
  EXPECT_EQ(error_->code, LAROD_ERROR_TENSOR_MISMATCH);
  // Only open descriptors can be bound.
  EXPECT_FALSE(larodSetTensorFd(inputs_[0], 987, &error_));
  EXPECT_EQ(error_->code, LAROD_ERROR_FD);
}

// Outputs are written at each descriptor's current offset: without a rewind
// the next inference lands behind the first one.
TEST_F(LarodTest, InferenceReadsTheInputAndWritesOutputsAtTheirOffsets) {
  ASSERT_NO_FATAL_FAILURE(
      set_up_model("[model]\nbackend=blob\ninput-width=100\ninput-height=80\n", 100, 80));
  write_input(picture(100, 80, {{10, 20, 30, 60, 255, 0, 0}}));
  ASSERT_TRUE(larodRunInference(conn_, request_, &error_)) << error_->msg;
  EXPECT_EQ(lseek(out_fd_[0], 0, SEEK_CUR), 400);
  EXPECT_EQ(lseek(out_fd_[3], 0, SEEK_CUR), 4);
  std::vector<float> box = read_output(0, 8);
  EXPECT_FLOAT_EQ(box[0], 20.0f / 80);   // top
  EXPECT_FLOAT_EQ(box[1], 10.0f / 100);  // left
  EXPECT_FLOAT_EQ(box[2], 60.0f / 80);   // bottom
  EXPECT_FLOAT_EQ(box[3], 30.0f / 100);  // right
  EXPECT_FLOAT_EQ(box[4], 0.0f);         // no second detection
  EXPECT_FLOAT_EQ(read_output(1, 1)[0], 0.0f);
  EXPECT_FLOAT_EQ(read_output(2, 2)[0], 0.9f);
  EXPECT_FLOAT_EQ(read_output(2, 2)[1], 0.0f);
  EXPECT_FLOAT_EQ(read_output(3, 1)[0], 1.0f);

  ASSERT_TRUE(larodRunInference(conn_, request_, &error_));
  EXPECT_EQ(lseek(out_fd_[0], 0, SEEK_CUR), 800);
  EXPECT_FLOAT_EQ(read_output(0, 1, 400)[0], 20.0f / 80);
}

TEST_F(LarodTest, FailuresComeWithCodeAndMessage) {
  ASSERT_NO_FATAL_FAILURE(set_up_model("[model]\nbackend=blob\n", 300, 300));
  hostcam::fault_arm("larod.inference");
  EXPECT_FALSE(larodRunInference(conn_, request_, &error_));
  ASSERT_NE(error_, nullptr);
  EXPECT_EQ(error_->code, LAROD_ERROR_INFERENCE);
  EXPECT_STREQ(error_->msg, "injected fault larod.inference");
  // An input file of another size than the model's input.
  for (off_t size : {100, 300 * 300 * 3 + 1}) {
    ASSERT_EQ(ftruncate(input_fd_, size), 0);
    EXPECT_FALSE(larodRunInference(conn_, request_, &error_));
    EXPECT_EQ(error_->code, LAROD_ERROR_TENSOR_MISMATCH);
    EXPECT_NE(
        std::string(error_->msg)
            .find("holds " + std::to_string(size) + " bytes, model m needs 270000 (300x300x3)"),
        std::string::npos)
        << error_->msg;
  }
  // A deleted model can no longer run.
  ASSERT_EQ(ftruncate(input_fd_, 300 * 300 * 3), 0);
  EXPECT_TRUE(larodDeleteModel(conn_, model_, &error_));
  EXPECT_FALSE(larodRunInference(conn_, request_, &error_));
  EXPECT_FALSE(larodDeleteModel(conn_, model_, &error_));
  EXPECT_EQ(error_->code, LAROD_ERROR_DELETE_MODEL);
}

// Regions: saturated and bright, 8-connected, split by hue, at least
// min-pixels, largest first.
TEST_F(LarodTest, BlobFindsSaturatedRegionsLargestFirst) {
  ASSERT_NO_FATAL_FAILURE(set_up_model(
      "[model]\nbackend=blob\ninput-width=200\ninput-height=100\n[blob]\nscore=0.75\n", 200, 100));
  write_input(picture(200, 100,
                      {
                          {10, 10, 20, 40, 255, 0, 0},      // red 10x30 = 300 px
                          {20, 10, 40, 60, 0, 0, 255},      // blue beside it, 20x50: own region
                          {60, 10, 64, 15, 0, 255, 0},      // green 4x5 = 20 px: too small
                          {80, 10, 90, 20, 120, 110, 100},  // unsaturated: background
                          {100, 10, 110, 20, 60, 0, 0},     // dark red (value 0.24): ignored
                          {120, 10, 130, 20, 255, 255, 0},  // yellow 10x10
                          {130, 20, 140, 30, 255, 230, 0},  // touches yellow diagonally, hue 54
                      }));
  ASSERT_TRUE(larodRunInference(conn_, request_, &error_));
  std::vector<float> loc = read_output(0, 100);
  std::vector<float> score = read_output(2, 25);
  EXPECT_FLOAT_EQ(read_output(3, 1)[0], 3.0f);
  // blue (1000 px), red (300), yellow pair (200)
  EXPECT_FLOAT_EQ(loc[1], 20.0f / 200);
  EXPECT_FLOAT_EQ(loc[2], 60.0f / 100);
  EXPECT_FLOAT_EQ(loc[5], 10.0f / 200);
  EXPECT_FLOAT_EQ(loc[7], 20.0f / 200);
  EXPECT_FLOAT_EQ(loc[8], 10.0f / 100);
  EXPECT_FLOAT_EQ(loc[9], 120.0f / 200);
  EXPECT_FLOAT_EQ(loc[10], 30.0f / 100);
  EXPECT_FLOAT_EQ(loc[11], 140.0f / 200);
  EXPECT_FLOAT_EQ(score[0], 0.75f);
  EXPECT_FLOAT_EQ(score[2], 0.75f);
  EXPECT_FLOAT_EQ(score[3], 0.0f);
}

// A row that the figure covers in part (its colour blended with the grey
// background, as a scaled picture has it) moves the box's edge in by the
// share it does not cover; crisp rows keep whole-pixel edges (above).
TEST_F(LarodTest, BlobEdgesFollowRowsThatTheFigureCoversInPart) {
  ASSERT_NO_FATAL_FAILURE(
      set_up_model("[model]\nbackend=blob\ninput-width=100\ninput-height=80\n", 100, 80));
  write_input(picture(100, 80,
                      {
                          {10, 19, 30, 20, 189, 36, 36},  // 60 % red over the grey
                          {10, 20, 30, 60, 255, 0, 0},
                          {10, 60, 30, 61, 140, 63, 63},  // 30 % red
                      }));
  ASSERT_TRUE(larodRunInference(conn_, request_, &error_)) << error_->msg;
  std::vector<float> box = read_output(0, 4);
  EXPECT_NEAR(box[0] * 80, 19.4, 0.01);        // top: 0.4 of row 19 is background
  EXPECT_NEAR(box[2] * 80, 61 - 0.698, 0.01);  // bottom: 77 / 255 of row 60 is red
  EXPECT_FLOAT_EQ(box[1], 10.0f / 100);
  EXPECT_FLOAT_EQ(box[3], 30.0f / 100);
}

TEST_F(LarodTest, BlobReportsAtMostTwentyFiveRegions) {
  ASSERT_NO_FATAL_FAILURE(
      set_up_model("[model]\nbackend=blob\ninput-width=300\ninput-height=300\n", 300, 300));
  std::vector<Block> blocks;
  for (int i = 0; i < 30; ++i) {
    int x = (i % 6) * 50, y = (i / 6) * 50;
    blocks.push_back({x, y, x + 10 + i % 6, y + 10, 255, 0, 0});
  }
  write_input(picture(300, 300, blocks));
  ASSERT_TRUE(larodRunInference(conn_, request_, &error_));
  EXPECT_FLOAT_EQ(read_output(3, 1)[0], 25.0f);
  // The widest blocks (15 px) come first.
  std::vector<float> loc = read_output(0, 4);
  EXPECT_NEAR(loc[3] - loc[1], 15.0f / 300, 1e-6);
}

}  // namespace
