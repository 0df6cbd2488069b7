#include "native/model_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "native/format_probe.hpp"
#include "test/cpp/protobuf_text.hpp"

namespace fs = std::filesystem;
using ostrel::native::entry_bytes;
using ostrel::native::model_files_bytes;
using ostrel::native::onnx_external_data_locations;

namespace {

class ModelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("model_files_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  fs::path dir_;
};

using ostrel::testing::len;
using ostrel::testing::num;
using ostrel::testing::varint;
// A TensorProto kept in `location` (data_location EXTERNAL), or inline when location is empty.
std::string tensor(const std::string& location) {
  std::string t = len(8, "w");
  if (location.empty()) return t + len(9, std::string(16, '\0'));
  return t + len(13, len(1, "location") + len(2, location)) + len(13, len(1, "offset") + len(2, "0")) + num(14, 1);
}

}  // namespace

TEST_F(ModelFiles, FolderCountsEveryFileUnderIt) {
  write("saved/saved_model.pb", std::string(100, 'p'));
  write("saved/variables/variables.data-00000-of-00001", std::string(1000, 'v'));
  write("saved/variables/variables.index", std::string(10, 'i'));
  EXPECT_EQ(entry_bytes(dir_ / "saved"), 1110u);
  EXPECT_EQ(entry_bytes(dir_ / "saved" / "saved_model.pb"), 100u);
  EXPECT_EQ(entry_bytes(dir_ / "missing"), 0u);
  // A link to a folder is not followed: nothing is counted twice.
  fs::create_directory_symlink(dir_ / "saved" / "variables", dir_ / "saved" / "again");
  EXPECT_EQ(entry_bytes(dir_ / "saved"), 1110u);
}

TEST_F(ModelFiles, CompanionsCountOnceAndMissingOnesCountNothing) {
  const fs::path xml = write("m.xml", std::string(10, 'x'));
  const fs::path bin = write("m.bin", std::string(4000, 'b'));
  EXPECT_EQ(model_files_bytes(xml, {bin}), 4010u);
  EXPECT_EQ(model_files_bytes(xml, {bin, dir_ / "." / "m.bin", xml}), 4010u);
  EXPECT_EQ(model_files_bytes(xml, {dir_ / "m.weights"}), 10u);
}

TEST_F(ModelFiles, OnnxExternalDataLocations) {
  // Initializers of the graph, a Constant node's tensor and a subgraph's initializer; one inline tensor.
  const std::string subgraph = len(5, tensor("sub.bin"));
  const std::string node = len(4, "If") + len(5, len(1, "then_branch") + len(6, subgraph)) +
                           len(5, len(1, "value") + len(5, tensor("const.bin")));
  const std::string graph = len(1, node) + len(5, tensor("weights.bin")) + len(5, tensor("weights.bin")) +
                            len(5, tensor(""));
  const fs::path model = write("m.onnx", num(1, 8) + len(7, graph) + len(8, len(1, "") + num(2, 17)));
  EXPECT_EQ(onnx_external_data_locations(model),
            (std::vector<std::string>{"sub.bin", "const.bin", "weights.bin"}));
  EXPECT_TRUE(onnx_external_data_locations(write("none.onnx", num(1, 8) + len(7, len(5, tensor(""))))).empty());
  EXPECT_TRUE(onnx_external_data_locations(write("bad.onnx", "\xff\xff\xff")).empty());
  EXPECT_TRUE(onnx_external_data_locations(dir_ / "missing.onnx").empty());
}

namespace {

// An ONNX model whose `count` initializers each keep their data in a file of their own ("d0", "d1", ...):
// a few bytes per location, so a crafted file of some megabytes names a hundred thousand of them.
std::string model_of_locations(std::size_t count) {
  std::string graph;
  for (std::size_t i = 0; i < count; ++i) graph += len(5, tensor("d" + std::to_string(i)));
  return num(1, 8) + len(7, graph) + len(8, len(1, "") + num(2, 17));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A wide bound on the walks below, which take some hundredths of a second (a second under the sanitizers);
// a search of every location found so far took over ten seconds for the first file.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kWalkBound = 10.0;
#else
constexpr double kWalkBound = 1.0;
#endif

}  // namespace

TEST_F(ModelFiles, ManyExternalDataLocationsAreCollectedInLinearTime) {
  // Each location once, however often it is named, and found in time linear in their number, with no cap
  // on how many (ONNX Runtime loads a model naming 100,000 files).
  const std::size_t count = 100000;
  const fs::path model = write("many.onnx", model_of_locations(count) + model_of_locations(count).substr(2));
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> locations = onnx_external_data_locations(model);
  EXPECT_LT(seconds_since(start), kWalkBound);
  ASSERT_EQ(locations.size(), count);
  EXPECT_EQ(locations.front(), "d0");
  EXPECT_EQ(locations.back(), "d" + std::to_string(count - 1));
}

TEST_F(ModelFiles, ExternalDataWalkAsksTheInterruptCheck) {
  struct Stop {};
  const fs::path model = write("crafted.onnx", model_of_locations(50000));
  int calls = 0;
  ostrel::native::ProbeOptions options;
  options.check_every = 64 << 10;
  options.check_interrupt = [&] {
    if (++calls == 3) throw Stop{};
  };
  EXPECT_THROW(onnx_external_data_locations(model, options), Stop);
  EXPECT_EQ(calls, 3);
}
