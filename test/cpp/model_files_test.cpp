#include "native/model_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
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

// A TensorProto named `name` kept in `location`.
std::string named(const std::string& name, const std::string& location) {
  return len(8, name) + len(13, len(1, "location") + len(2, location)) + num(14, 1);
}

// A node of `op` reading `inputs` and writing `output`, with `more` fields (attributes).
std::string node(const std::string& op, const std::vector<std::string>& inputs, const std::string& output,
                 const std::string& more = "") {
  std::string n;
  for (const std::string& input : inputs) n += len(1, input);
  return len(1, n + len(2, output) + len(4, op) + more);
}

std::string onnx_model(const std::string& graph) {
  return num(1, 8) + len(7, graph) + len(8, len(1, "") + num(2, 17));
}

// An ONNX model whose `count` initializers ("w0", "w1", ...) each keep their data in a file of their own
// ("d0", "d1", ...), the first `used` of them read by a node: a few bytes per location, so a crafted file of
// some megabytes names a hundred thousand of them.
std::string model_of_locations(std::size_t count, std::size_t used = 0) {
  std::string graph;
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < used; ++i) inputs.push_back("w" + std::to_string(i));
  if (used > 0) graph += node("Sum", inputs, "y");
  for (std::size_t i = 0; i < count; ++i)
    graph += len(5, named("w" + std::to_string(i), "d" + std::to_string(i)));
  return onnx_model(graph);
}

// The processor time the calling thread has used: what the walk itself costs, whatever else the machine
// runs beside it (wall time on a loaded machine says more of the others than of the walk).
double thread_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A wide bound on the processor time of the walks below, which take some hundredths of a second (a second
// under the sanitizers); a search of every location found so far took over ten seconds for the first file.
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
  const double start = thread_seconds();
  const std::vector<std::string> locations = onnx_external_data_locations(model);
  EXPECT_LT(thread_seconds() - start, kWalkBound);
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

using ostrel::native::check_external_data;
using ostrel::native::Companion;
using ostrel::native::CompanionKind;
using ostrel::native::ModelFolder;
using ostrel::native::UnusableExternalData;

namespace {

// The first file of a model read whole that cannot be read.
std::optional<UnusableExternalData> first_unusable(const fs::path& model,
                                                   const ostrel::native::ProbeOptions& options = {}) {
  const ostrel::native::ExternalDataCheck check = check_external_data(model, options);
  EXPECT_EQ(check.unreadable, "") << model;
  return check.unusable;
}

}  // namespace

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
      {"sub/../d", Kind::kRegularFile},  // where ".." leads counts, as every link
      {"../model/d", Kind::kRegularFile},
      {"sub/../../outside", Kind::kOutsideFolder},
      {"../gone", Kind::kOutsideFolder},  // out of the folder comes before missing
      {"sub/gone/../../../gone", Kind::kOutsideFolder},
      {"gone/../gone", Kind::kMissing, ENOENT},
      // The way goes through a folder that is not there, or a file: with its ".." taken as written, the
      // name leads to a file of the folder.
      {"gone/../d", Kind::kUnreachable, ENOENT},
      {"d/../d", Kind::kUnreachable, ENOTDIR},
      {"dangling/../d", Kind::kUnreachable, ENOENT},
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
      if (c.kind == Kind::kMissing || c.kind == Kind::kUnreachable) {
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

TEST_F(ModelFiles, ExternalTensorsTellWhatTheRuntimeReads) {
  using ostrel::native::onnx_external_tensors;
  auto io = [](const std::string& name) { return len(1, name); };
  auto attribute = [](const std::string& name, int field, const std::string& payload) {
    return len(5, len(1, name) + len(field, payload));
  };
  auto sparse = [&](const std::string& name) { return len(1, named(name, "d")) + len(2, len(8, "i")); };
  // Subgraphs: one reads "by_branch" from outside and defines its own "shadowed", which it reads; one of
  // the list of an attribute's graphs reads "by_graphs".
  const std::string branch = node("Add", {"by_branch", "shadowed"}, "t") + len(5, named("shadowed", "d")) +
                             len(5, named("sub_unused", "d")) + len(12, io("t"));
  const std::string listed = node("Relu", {"by_graphs"}, "u") + len(12, io("u"));
  const std::string graph =
      node("If", {"cond"}, "y", attribute("then_branch", 6, branch)) +
      node("Scan", {"x"}, "z", attribute("body", 11, listed)) + node("Add", {"x", "used"}, "a") +
      node("Constant", {}, "c_used", attribute("value", 5, named("cu", "d"))) +
      node("Constant", {}, "c_unused", attribute("value", 5, named("cn", "d"))) +
      node("Relu", {"c_used"}, "b") +
      node("ConstantOfShape", {"s"}, "nothing_reads_this", attribute("value", 5, named("fill", "d"))) +
      len(5, named("used", "d")) + len(5, named("unused", "d")) + len(5, named("as_input", "d")) +
      len(5, named("as_output", "d")) + len(5, named("by_branch", "d")) + len(5, named("by_graphs", "d")) +
      len(5, named("shadowed", "d")) + len(15, sparse("sparse_unused")) + len(11, io("as_input")) +
      len(12, io("as_output"));
  // A group before the graph is skipped as protobuf skips it.
  const std::string group = varint((99 << 3) | 3) + num(1, 1) + varint((99 << 3) | 4);
  const fs::path model = write("m.onnx", num(1, 8) + group + len(7, graph) + len(8, len(1, "") + num(2, 17)));
  const auto found = onnx_external_tensors(model);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->unreadable, "");
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& t : found->tensors)
    got.emplace_back(t.name + (t.initializer ? "" : " (attribute)"), t.read);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"shadowed", true},  {"sub_unused", true},    {"cu (attribute)", true}, {"cn (attribute)", false},
      {"fill (attribute)", true}, {"used", true},   {"unused", false},        {"as_input", true},
      {"as_output", true}, {"by_branch", true},     {"by_graphs", true},      {"shadowed", false},
      {"sparse_unused", true},
  };
  EXPECT_EQ(got, expected);
  // Before IR version 4 every initializer is an input of the graph too, which names nothing; the version
  // counts wherever the file gives it.
  const auto ir3 =
      onnx_external_tensors(write("ir3.onnx", len(7, graph) + len(8, len(1, "") + num(2, 17)) + num(1, 3)));
  ASSERT_TRUE(ir3.has_value());
  ASSERT_EQ(ir3->tensors.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(ir3->tensors[i].read, expected[i].second && expected[i].first != "as_input")
        << expected[i].first;
  // A model that protobuf would not parse: why not, and no tensors.
  const auto bad = onnx_external_tensors(write("bad.onnx", num(1, 8) + varint((99 << 3) | 4)));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->unreadable, "its field at byte 2 is an end-group tag outside any group");
  EXPECT_TRUE(bad->tensors.empty());
}

namespace {

// The names and locations of the tensors kept as external data that the walk finds in a model.
std::vector<std::pair<std::string, std::string>> kept(const fs::path& model) {
  const auto found = ostrel::native::onnx_external_tensors(model);
  std::vector<std::pair<std::string, std::string>> out;
  if (!found || !found->unreadable.empty()) {
    out.emplace_back("unreadable", found ? found->unreadable : "cannot be opened");
    return out;
  }
  for (const auto& t : found->tensors) out.emplace_back(t.name, t.location);
  return out;
}

// A TensorProto's fields: its name and an external_data entry.
std::string name_field(const std::string& name) { return len(8, name); }
std::string location_field(const std::string& location) {
  return len(13, len(1, "location") + len(2, location));
}

}  // namespace

TEST_F(ModelFiles, SingularFieldsGivenTwiceAreMergedAsProtobufMergesThem) {
  auto attribute = [](const std::string& fields) { return len(5, len(1, "value") + fields); };
  auto fill = [](const std::string& fields) { return node("ConstantOfShape", {"s"}, "f", fields); };
  const std::string external = num(14, 1);
  using Kept = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::string graph;
    Kept expected;
  };
  const std::vector<Case> cases = {
      {"an attribute's tensor given as two fields, data_location in one, the location in the other",
       fill(attribute(len(5, name_field("c") + external) + len(5, location_field("gone")))),
       {{"c", "gone"}}},
      {"the two fields the other way round",
       fill(attribute(len(5, location_field("gone")) + len(5, name_field("c") + external))),
       {{"c", "gone"}}},
      {"an attribute's sparse tensor given as two fields",
       fill(attribute(len(22, len(1, name_field("v") + external)) + len(22, len(1, location_field("gone"))))),
       {{"v", "gone"}}},
      {"a sparse tensor's values given as two fields",
       fill(attribute(len(22, len(1, name_field("v") + external) + len(1, location_field("gone"))))),
       {{"v", "gone"}}},
      {"a later name replaces the earlier one", len(5, named("first", "d") + name_field("w")), {{"w", "d"}}},
      {"the last location entry counts", len(5, named("w", "d") + location_field("gone")), {{"w", "gone"}}},
      {"an entry's later value counts",
       len(5, name_field("w") + external + len(13, len(1, "location") + len(2, "d") + len(2, "gone"))),
       {{"w", "gone"}}},
      {"DEFAULT after EXTERNAL", len(5, named("w", "d") + num(14, 0)), {}},
      {"a value the enum does not name leaves EXTERNAL", len(5, named("w", "d") + num(14, 5)), {{"w", "d"}}},
      {"a negative value leaves EXTERNAL", len(5, named("w", "d") + num(14, UINT64_MAX)), {{"w", "d"}}},
      {"the low 32 bits of the value count",
       len(5, named("w", "d") + num(14, 0) + num(14, (1ull << 32) + 1)),
       {{"w", "d"}}},
      {"data_location of the wrong wire type is another field",
       len(5, name_field("w") + location_field("d") + len(14, "\x01")),
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(kept(write("m.onnx", onnx_model(c.graph))), c.expected) << c.what;
  // The main graph given twice: one graph, whose node in the second part reads the first part's initializer.
  const auto twice = ostrel::native::onnx_external_tensors(
      write("twice.onnx", num(1, 8) + len(7, len(5, named("w", "d"))) + len(7, node("Relu", {"w"}, "y"))));
  ASSERT_TRUE(twice.has_value() && twice->tensors.size() == 1);
  EXPECT_TRUE(twice->tensors[0].read);
  // A tag of five bytes whose bits above the 32 of a tag do not count: the graph's field 7.
  const std::string graph = len(5, named("w", "gone"));
  EXPECT_EQ(kept(write("tag.onnx", num(1, 8) + "\xba\x80\x80\x80\x10" + varint(graph.size()) + graph)),
            (Kept{{"w", "gone"}}));
}

TEST_F(ModelFiles, FieldsTheWalkDoesNotReadAreSkippedHoweverMany) {
  // More than four million fields of a number ONNX does not use, before the initializer: read once each.
  const std::string field_101 = num(101, 0);
  std::string unknown;
  for (std::size_t i = 0; i < (std::size_t{1} << 22) + 100000; ++i) unknown += field_101;
  const std::string graph = unknown + len(5, named("w", "gone"));
  // Every wire type, a group among them, in the tensor and in its entry.
  const std::string odd = num(50, 1) + varint(51 << 3 | 1) + std::string(8, 'x') + varint(52 << 3 | 5) +
                          std::string(4, 'x') + len(53, "text") + varint(54 << 3 | 3) + num(1, 1) +
                          varint(54 << 3 | 4);
  const std::string tensor =
      odd + name_field("v") + num(14, 1) + len(13, odd + len(1, "location") + odd + len(2, "d"));
  const fs::path model = write("many.onnx", onnx_model(graph + len(5, tensor)));
  std::uint64_t read = 0;
  ostrel::native::ProbeOptions options;
  options.bytes_read = &read;
  const auto found = ostrel::native::onnx_external_tensors(model, options);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->unreadable, "");
  ASSERT_EQ(found->tensors.size(), 2u);
  EXPECT_EQ(found->tensors[0].location, "gone");
  EXPECT_EQ(found->tensors[1].location, "d");
  EXPECT_LE(read, fs::file_size(model));  // no byte read twice
}

TEST_F(ModelFiles, AModelTheWalkCannotReadSaysWhy) {
  const std::string tensor = len(5, named("w", "gone"));
  std::string groups;
  for (int i = 0; i < 101; ++i) groups = varint(99 << 3 | 3) + groups + varint(99 << 3 | 4);
  // Subgraphs nested far deeper than protobuf reads (33): the walk stops at its depth, without recursing
  // further.
  std::string deep = tensor;
  for (int i = 0; i < 1000; ++i) deep = node("If", {"c"}, "y", len(5, len(1, "then_branch") + len(6, deep)));
  struct Case {
    std::string model;
    std::string why;
  };
  const std::vector<Case> cases = {
      {onnx_model(tensor).substr(0, 9), "its field at byte 2 runs past the end of its message"},
      {num(1, 8) + len(7, tensor + std::string("\x02\x00", 2)),
       "its field at byte 29 has the field number 0"},
      {num(1, 8) + len(7, varint(99 << 3 | 4) + tensor),
       "its field at byte 4 is an end-group tag outside any group"},
      {num(1, 8) + std::string("\xba\x80\x80\x80\x80\x00", 6),
       "its field at byte 2 has a tag longer than five bytes"},
      {num(1, 8) + varint(99 << 3 | 7), "its field at byte 2 has a wire type that does not exist"},
      {num(1, 8) + varint(99 << 3 | 3) + varint(98 << 3 | 4),
       "its field at byte 2 is a group ended by another field's end-group tag"},
      {num(1, 8) + varint(99 << 3 | 3) + num(1, 1),
       "its field at byte 2 is a group that its message ends in"},
      {num(1, 8) + groups, "its field at byte 2 nests groups more than 100 deep"},
      {onnx_model(deep), "its subgraphs nest more than 64 deep"},
  };
  for (const Case& c : cases) {
    const auto found = ostrel::native::onnx_external_tensors(write("bad.onnx", c.model));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->unreadable.substr(0, c.why.size()), c.why);
    EXPECT_TRUE(found->tensors.empty());
  }
  // An empty file is a model of no fields: nothing kept, nothing wrong.
  EXPECT_EQ(kept(write("empty.onnx", "")), (std::vector<std::pair<std::string, std::string>>{}));
}

TEST_F(ModelFiles, FirstUnusableExternalDataNamesItsTensor) {
  write("d", "data");
  auto model = [&](const std::string& graph) { return write("m.onnx", onnx_model(graph)); };
  const std::string reads = node("Sum", {"w", "bias", "late"}, "y");
  const std::string present = len(5, named("w", "d"));
  EXPECT_EQ(first_unusable(model(reads + present)), std::nullopt);
  // The first of several, in the order the tensors name them.
  const auto found = first_unusable(
      model(reads + present + len(5, named("bias", "../d")) + len(5, named("late", "missing"))));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->tensor.name, "bias");
  EXPECT_TRUE(found->tensor.initializer);
  EXPECT_EQ(found->tensor.location, "../d");
  EXPECT_EQ(found->path, dir_ / "../d");
  EXPECT_EQ(found->state.kind, CompanionKind::kOutsideFolder);
  // Initializers that nothing reads are not looked at: the runtime drops them unread.
  const std::string unread = len(5, named("bias", "../d")) + len(5, named("late", "missing"));
  EXPECT_EQ(first_unusable(model(node("Relu", {"w"}, "y") + present + unread)), std::nullopt);
  // A node attribute's tensor (a ConstantOfShape's value) is no initializer.
  const std::string fill =
      node("ConstantOfShape", {"s"}, "f", len(5, len(1, "value") + len(5, named("c", "gone"))));
  const auto attribute = first_unusable(model(reads + present + fill));
  ASSERT_TRUE(attribute.has_value());
  EXPECT_EQ(attribute->tensor.name, "c");
  EXPECT_FALSE(attribute->tensor.initializer);
  EXPECT_EQ(attribute->state.kind, CompanionKind::kMissing);
  EXPECT_EQ(attribute->state.error, ENOENT);
  // No ONNX model: why not, and no file checked. A model that cannot be opened: nothing to say (the runtime
  // reports the file).
  const auto bad = check_external_data(write("bad.onnx", "\xff\xff\xff"));
  EXPECT_EQ(bad.unreadable, "its field at byte 0 runs past the end of its message");
  EXPECT_EQ(bad.unusable, std::nullopt);
  EXPECT_EQ(first_unusable(dir_ / "missing.onnx"), std::nullopt);
}

TEST_F(ModelFiles, AHundredThousandMissingFilesAreRefusedAtTheFirstRead) {
  // The first is read: refused at it, the other files not looked at. Only the last is missing and nothing
  // reads it: nothing to refuse.
  const fs::path model = write("crafted.onnx", model_of_locations(100000, 1));
  const double start = thread_seconds();
  const auto found = first_unusable(model);
  EXPECT_LT(thread_seconds() - start, kWalkBound);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->tensor.location, "d0");
  EXPECT_EQ(found->tensor.name, "w0");
  EXPECT_EQ(found->state.kind, CompanionKind::kMissing);
  write("d0", "data");
  EXPECT_EQ(first_unusable(model), std::nullopt);
}

TEST_F(ModelFiles, ManyExternalDataFilesAreAllChecked) {
  // One more than 65,536 files, each named once and read: all are there, and none is kept open meanwhile.
  const std::size_t count = 65537;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = (dir_ / ("d" + std::to_string(i))).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  const fs::path model = write("many.onnx", model_of_locations(count, count));
  struct Stop {};
  int calls = 0;
  ostrel::native::ProbeOptions options;
  options.check_every = std::uint64_t{1} << 40;  // only the checks of the files ask
  options.check_interrupt = [&] { ++calls; };
  EXPECT_EQ(first_unusable(model, options), std::nullopt);
  EXPECT_GT(calls, 100);  // asked between the checks of the files, not only while the model is read
  fs::remove(dir_ / ("d" + std::to_string(count - 1)));
  const auto last = first_unusable(model);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->tensor.location, "d" + std::to_string(count - 1));
  options.check_interrupt = [&] { throw Stop{}; };
  EXPECT_THROW(check_external_data(model, options), Stop);
}
