#include "native/model_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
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

// ---- whether the external data files can be read ---------------------------------------------------

using ostrel::native::Companion;
using ostrel::native::CompanionKind;
using ostrel::native::first_unusable_external_data;
using ostrel::native::ModelFolder;

TEST_F(ModelFiles, ModelFolderTellsWhatANameLeadsTo) {
  write("model/d", "data");
  write("model/sub/d", "data");
  write("outside", "data");
  fs::create_directory(dir_ / "model" / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "model" / "fifo").c_str(), 0600), 0);
  fs::create_symlink("d", dir_ / "model" / "link-in");
  fs::create_symlink(dir_ / "model" / "sub" / "d", dir_ / "model" / "absolute-link-in");
  fs::create_symlink("../outside", dir_ / "model" / "link-out");
  fs::create_symlink(dir_ / "outside", dir_ / "model" / "absolute-link-out");
  fs::create_symlink("..", dir_ / "model" / "parent");
  fs::create_symlink("nothing", dir_ / "model" / "dangling");
  fs::create_symlink("fifo", dir_ / "model" / "link-to-fifo");
  // The folder reached through a link of its own: the link is resolved on both sides.
  fs::create_directory_symlink(dir_ / "model", dir_ / "model-link");
  using Kind = CompanionKind;
  struct Case {
    std::string name;
    Kind kind;
    int error = 0;
  };
  const std::vector<Case> cases = {
      {"d", Kind::kRegularFile},
      {"./d", Kind::kRegularFile},
      {"sub/d", Kind::kRegularFile},
      {"sub//./d", Kind::kRegularFile},
      {"link-in", Kind::kRegularFile},
      {"absolute-link-in", Kind::kRegularFile},
      {"missing", Kind::kMissing, ENOENT},
      {"sub/missing", Kind::kMissing, ENOENT},
      {"d/below-a-file", Kind::kMissing, ENOTDIR},
      {"dangling", Kind::kMissing, ENOENT},
      {"folder", Kind::kNotRegularFile},
      {"sub", Kind::kNotRegularFile},
      {".", Kind::kNotRegularFile},
      {"fifo", Kind::kNotRegularFile},
      {"link-to-fifo", Kind::kNotRegularFile},
      {"../outside", Kind::kOutsideFolder},
      {"sub/../d", Kind::kOutsideFolder},  // a ".." never counts as inside, even where it stays there
      {"..", Kind::kOutsideFolder},
      {(dir_ / "model" / "d").string(), Kind::kOutsideFolder},
      {"/etc/hostname", Kind::kOutsideFolder},
      {"link-out", Kind::kOutsideFolder},
      {"absolute-link-out", Kind::kOutsideFolder},
      {"parent/outside", Kind::kOutsideFolder},
      {"parent/model/d", Kind::kRegularFile},  // out by the link and back in: where it leads counts
      {std::string("d\0x", 3), Kind::kOutsideFolder},
      {"", Kind::kOutsideFolder},
  };
  for (const fs::path& folder : {dir_ / "model", dir_ / "model-link"}) {
    const ModelFolder checked(folder);
    for (const auto& c : cases) {
      const Companion got = checked.check(c.name);
      EXPECT_EQ(got.kind, c.kind) << folder << " " << c.name;
      if (c.kind == Kind::kMissing) {
        EXPECT_EQ(got.error, c.error) << c.name;
      }
    }
  }
  // The working folder, as the folder of a model path without one.
  const fs::path before = fs::current_path();
  fs::current_path(dir_ / "model");
  EXPECT_EQ(ModelFolder("").check("d").kind, Kind::kRegularFile);
  EXPECT_EQ(ModelFolder("").check("link-out").kind, Kind::kOutsideFolder);
  fs::current_path(before);
  // A folder that is gone: every name is missing.
  EXPECT_EQ(ModelFolder(dir_ / "gone").check("d").kind, Kind::kMissing);
}

TEST_F(ModelFiles, FirstUnusableExternalDataNamesItsTensor) {
  const std::string present = len(5, tensor("d"));
  auto model = [&](const std::string& graph) {
    return write("m.onnx", num(1, 8) + len(7, graph) + len(8, len(1, "") + num(2, 17)));
  };
  write("d", "data");
  EXPECT_EQ(first_unusable_external_data(model(present)), std::nullopt);
  // The first of several, in the order the tensors name them (the walk ends there).
  auto named = [](const std::string& name, const std::string& location) {
    return len(8, name) + len(13, len(1, "location") + len(2, location)) + num(14, 1);
  };
  const auto found = first_unusable_external_data(
      model(present + len(5, named("bias", "../d")) + len(5, named("late", "missing"))));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->tensor.name, "bias");
  EXPECT_TRUE(found->tensor.initializer);
  EXPECT_EQ(found->tensor.location, "../d");
  EXPECT_EQ(found->path, dir_ / "../d");
  EXPECT_EQ(found->state.kind, CompanionKind::kOutsideFolder);
  // A node attribute's tensor (a Constant's value) is no initializer.
  const std::string constant = len(4, "Constant") + len(5, len(1, "value") + len(5, named("c", "gone")));
  const auto attribute = first_unusable_external_data(model(present + len(1, constant)));
  ASSERT_TRUE(attribute.has_value());
  EXPECT_EQ(attribute->tensor.name, "c");
  EXPECT_FALSE(attribute->tensor.initializer);
  EXPECT_EQ(attribute->state.kind, CompanionKind::kMissing);
  EXPECT_EQ(attribute->state.error, ENOENT);
  // No ONNX model: nothing to say (the runtime reports the file).
  EXPECT_EQ(first_unusable_external_data(write("bad.onnx", "\xff\xff\xff")), std::nullopt);
  EXPECT_EQ(first_unusable_external_data(dir_ / "missing.onnx"), std::nullopt);
}

TEST_F(ModelFiles, AHundredThousandMissingFilesAreRefusedAtTheFirst) {
  const fs::path model = write("crafted.onnx", model_of_locations(100000));
  int calls = 0;
  ostrel::native::ProbeOptions options;
  options.check_every = 64 << 10;
  options.check_interrupt = [&] { ++calls; };
  const auto found = first_unusable_external_data(model, options);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->tensor.location, "d0");
  EXPECT_EQ(found->tensor.name, "w");
  EXPECT_EQ(found->state.kind, CompanionKind::kMissing);
  EXPECT_EQ(calls, 0);  // the walk ended before its first 64 KiB were read
}

TEST_F(ModelFiles, ManyExternalDataFilesAreAllChecked) {
  // One more than 65,536 files, each named once: all are there, and none is kept open meanwhile.
  const std::size_t count = 65537;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = (dir_ / ("d" + std::to_string(i))).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  const fs::path model = write("many.onnx", model_of_locations(count));
  struct Stop {};
  int calls = 0;
  ostrel::native::ProbeOptions options;
  options.check_every = std::uint64_t{1} << 40;  // only the checks of the files ask
  options.check_interrupt = [&] { ++calls; };
  EXPECT_EQ(first_unusable_external_data(model, options), std::nullopt);
  EXPECT_GT(calls, 100);  // asked between the checks of the files, not only while the model is read
  fs::remove(dir_ / ("d" + std::to_string(count - 1)));
  const auto last = first_unusable_external_data(model);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->tensor.location, "d" + std::to_string(count - 1));
  options.check_interrupt = [&] { throw Stop{}; };
  EXPECT_THROW(first_unusable_external_data(model, options), Stop);
}
