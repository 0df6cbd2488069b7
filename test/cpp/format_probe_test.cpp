#include "native/format_probe.hpp"
#include "test/cpp/protobuf_text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;
using ostrel::native::probe_model_format;

namespace {

std::optional<std::string> probe(const std::string& bytes) {
  return probe_model_format(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// ---- protobuf by hand
// ---------------------------------------------------------------------------------------

using ostrel::testing::len;
using ostrel::testing::num;
using ostrel::testing::varint;

// ModelProto: ir_version, producer, opset_import {domain "", version 17}, graph {node Relu, name, input,
// output}
std::string onnx_graph(const std::string& nodes) {
  return nodes + len(2, "g") + len(11, len(1, "x")) + len(12, len(1, "y"));
}
std::string onnx_model(const std::string& graph, bool opset = true, std::uint64_t ir = 8) {
  std::string m = num(1, ir) + len(2, "helper");
  if (opset) m += len(8, len(1, "") + num(2, 17));
  return m + len(7, graph);
}
const std::string kRelu = len(1, len(1, "x") + len(2, "y") + len(4, "Relu"));

// A protobuf group: start tag, fields, end tag.
std::string group(std::uint32_t field, const std::string& fields, std::uint32_t end_field = 0) {
  return varint((field << 3) | 3) + fields + varint(((end_field ? end_field : field) << 3) | 4);
}

// Model: specificationVersion 4, description {input x, output y}, neuralNetwork (500)
std::string coreml_model(const std::string& types) {
  const std::string feature_type = len(5, num(2, 65568));  // multiArrayType { dataType FLOAT32 }
  const std::string description =
      len(1, len(1, "x") + len(3, feature_type)) + len(10, len(1, "y") + len(3, feature_type));
  return num(1, 4) + len(2, description) + types;
}

// ---- flat buffer by hand
// --------------------------------------------------------------------------------------

void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}

// Root offset, "TFL3", a vtable at 8 (version, operator_codes absent, subgraphs, description absent,
// buffers), the root table at 24, a vector of one subgraph at 40, a vector of one buffer at 48, the tables
// after.
std::string tflite_model(std::uint32_t version = 3, std::uint32_t subgraphs = 1) {
  std::string s(72, '\0');
  put32(s, 0, 24);
  s.replace(4, 4, "TFL3");
  put16(s, 8, 14);   // vtable size
  put16(s, 10, 16);  // table size
  put16(s, 12, 4);   // version at +4
  put16(s, 14, 0);   // operator_codes absent
  put16(s, 16, 8);   // subgraphs at +8
  put16(s, 18, 0);   // description absent
  put16(s, 20, 12);  // buffers at +12
  put32(s, 24, 24 - 8);
  put32(s, 28, version);
  put32(s, 32, 40 - 32);
  put32(s, 36, 48 - 36);
  put32(s, 40, subgraphs);
  put32(s, 44, 56 - 44);
  put32(s, 48, 1);
  put32(s, 52, 64 - 52);
  return s;
}

// ---- HDF5 by hand: superblock version 0, root object header version 1 with one attribute
// ----------------------

std::string hdf5_file(const std::string& attribute) {
  std::string s(96, '\0');
  s.replace(0, 8, "\x89HDF\r\n\x1a\n");
  s[13] = 8;  // size of offsets
  s[14] = 8;  // size of lengths
  put16(s, 16, 4);
  put16(s, 18, 16);
  for (int i = 32; i < 40; ++i) s[i] = '\xff';  // no free-space info
  for (int i = 48; i < 56; ++i) s[i] = '\xff';  // no driver info
  put32(s, 64, 96);                             // root object header address
  std::string name = attribute + '\0';
  name.resize((name.size() + 7) / 8 * 8, '\0');
  std::string message(8, '\0');
  message[0] = 1;  // attribute message version 1
  put16(message, 2, static_cast<std::uint16_t>(attribute.size() + 1));
  message += name;
  std::string header(16, '\0');
  header[0] = 1;
  put16(header, 2, 1);  // one message
  put32(header, 4, 1);
  put32(header, 8, static_cast<std::uint32_t>(8 + message.size()));
  std::string message_header(8, '\0');
  put16(message_header, 0, 0x0c);
  put16(message_header, 2, static_cast<std::uint16_t>(message.size()));
  s += header + message_header + message;
  put32(s, 40, static_cast<std::uint32_t>(s.size()));  // end of file address
  return s;
}

// Superblock version 2 and a version 2 ("OHDR") root object header with one version 3 attribute message;
// checksums are left zero (they are not what tells the format).
std::string hdf5_v2_file(const std::string& attribute) {
  std::string s(48, '\0');
  s.replace(0, 8, "\x89HDF\r\n\x1a\n");
  s[8] = 2;                                     // superblock version
  s[9] = 8;                                     // size of offsets
  s[10] = 8;                                    // size of lengths
  for (int i = 20; i < 28; ++i) s[i] = '\xff';  // no superblock extension
  put32(s, 36, 48);                             // root object header address
  std::string message(9, '\0');
  message[0] = 3;  // attribute message version 3
  put16(message, 2, static_cast<std::uint16_t>(attribute.size() + 1));
  message += attribute + '\0';
  std::string messages(4, '\0');
  messages[0] = 0x0c;
  put16(messages, 1, static_cast<std::uint16_t>(message.size()));
  messages += message;
  std::string header = "OHDR";
  header += '\x02';  // version
  header += '\x02';  // flags: the size of chunk 0 takes 4 bytes
  header += std::string(4, '\0');
  put32(header, 6, static_cast<std::uint32_t>(messages.size()));
  s += header + messages + std::string(4, '\0');       // checksum
  put32(s, 28, static_cast<std::uint32_t>(s.size()));  // end of file address
  return s;
}

const char* const kIr =
    "<?xml version=\"1.0\"?>\n<!-- converted -->\n<net name=\"m\" version=\"11\">\n"
    "\t<layers>\n\t\t<layer id=\"0\" name=\"x\" type=\"Parameter\" version=\"opset1\">\n"
    "\t\t\t<data shape=\"1,3\" element_type=\"f32\" note=\"a > b\" />\n\t\t</layer>\n\t</layers>\n"
    "\t<edges>\n\t\t<edge from-layer=\"0\" from-port=\"0\" to-layer=\"1\" to-port=\"0\" />\n\t</edges>\n"
    "\t<rt_info />\n</net>\n";

}  // namespace

TEST(FormatProbeTest, RecognisesEachFormatByItsStructure) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> expected;
  };
  const std::string onnx = onnx_model(onnx_graph(kRelu));
  const std::string keras_version = hdf5_file("keras_version");
  std::string in_user_block(512, '\0');
  in_user_block += hdf5_file("model_config");
  put32(in_user_block, 512 + 24, 512);  // base address: the superblock's, addresses are relative to it
  const std::vector<Case> cases = {
      {"onnx", onnx, "onnx"},
      {"onnx with an unknown field", onnx + len(99, "future"), "onnx"},
      {"onnx two nodes", onnx_model(onnx_graph(kRelu + kRelu)), "onnx"},
      {"onnx without nodes", onnx_model(onnx_graph("")), std::nullopt},
      {"onnx without opset", onnx_model(onnx_graph(kRelu), false), std::nullopt},
      {"onnx ir_version 0", onnx_model(onnx_graph(kRelu), true, 0), std::nullopt},
      {"onnx node without op_type", onnx_model(onnx_graph(len(1, len(1, "x")))), std::nullopt},
      {"onnx op_type not a name", onnx_model(onnx_graph(len(1, len(4, "Re lu")))), std::nullopt},
      {"onnx truncated", onnx.substr(0, onnx.size() - 1), std::nullopt},
      {"onnx with trailing garbage", onnx + "\xff", std::nullopt},
      {"onnx two graphs", onnx + len(7, onnx_graph(kRelu)), std::nullopt},
      // Groups are skipped as protobuf skips them, nested ones and their varint, fixed and
      // length-delimited fields included; a stray or mismatched end tag is malformed, as it is to protobuf.
      {"onnx with a group before the graph",
       num(1, 8) + len(8, len(1, "") + num(2, 17)) +
           group(99, num(1, 1) + group(98, len(2, "x") + "\x19"s + std::string(8, '\0')) + "%abcd") +
           len(7, onnx_graph(kRelu)),
       "onnx"},
      {"onnx with a stray end-group tag", onnx + varint((99 << 3) | 4), std::nullopt},
      {"onnx with a mismatched end-group tag", onnx + group(99, num(1, 1), 98), std::nullopt},
      {"onnx with an unended group", onnx + varint((99 << 3) | 3) + num(1, 1), std::nullopt},
      {"onnx whose graph is a group",
       num(1, 8) + len(8, len(1, "") + num(2, 17)) + group(7, onnx_graph(kRelu)), std::nullopt},
      // 'K' and 'L' start and end a group of field 9.
      {"onnx with groups nested 100 deep",
       onnx + std::string(100, 'K') + std::string(100, 'L'), "onnx"},
      {"onnx with groups nested 101 deep",
       onnx + std::string(101, 'K') + std::string(101, 'L'), std::nullopt},
      {"coreml", coreml_model(len(500, len(1, len(1, "dense")))), "coreml"},
      {"coreml ml program", coreml_model(len(502, num(1, 1))), "coreml"},
      {"coreml two model types", coreml_model(len(500, "") + len(303, "")), std::nullopt},
      {"coreml without model type", coreml_model(""), std::nullopt},
      {"coreml unknown low field", coreml_model(len(500, "")) + num(3, 1), std::nullopt},
      {"tflite", tflite_model(), "tflite"},
      {"tflite schema 2", tflite_model(2), std::nullopt},
      {"tflite no subgraph", tflite_model(3, 0), std::nullopt},
      {"tflite subgraph vector past the end", tflite_model(3, 1000), std::nullopt},
      {"text whose marker is TFL3", "abcdTFL3 and a line of text\n", std::nullopt},
      {"tflite cut short", tflite_model().substr(0, 30), std::nullopt},
      {"openvino ir", kIr, "openvino"},
      {"openvino ir with BOM", "\xef\xbb\xbf"s + kIr, "openvino"},
      {"openvino ir edges first", "<net><edges/><layers></layers></net>", "openvino"},
      {"other root", "<network><layers/><edges/></network>", std::nullopt},
      {"layers one level too deep", "<net><body><layers/><edges/></body></net>", std::nullopt},
      {"no edges", "<net><layers/></net>", std::nullopt},
      {"net mentioned in text", "the <net> has <layers> and <edges>", std::nullopt},
      // Walks across the 64 KiB pieces the XML check reads.
      {"openvino ir after a long comment of dashes", "<!--" + std::string(200000, '-') + "->" + kIr,
       "openvino"},
      {"openvino ir after a comment of near ends", "<!--" + std::string(100000, 'x') + "-- ->--->" + kIr,
       "openvino"},
      {"openvino ir with a long attribute",
       "<net a='" + std::string(200000, '>') + "'><layers/><edges/></net>", "openvino"},
      {"NUL in a comment", "<!-- \0 -->"s + kIr, std::nullopt},
      {"NUL in character data", "<net> \0 <layers/><edges/></net>"s, std::nullopt},
      {"h5 keras_version", keras_version, "keras"},
      {"h5 model_config after a user block", in_user_block, "keras"},
      {"h5 without keras attributes", hdf5_file("other"), std::nullopt},
      {"h5 version 2 header", hdf5_v2_file("keras_version"), "keras"},
      {"h5 version 2 header, other attribute", hdf5_v2_file("other"), std::nullopt},
      {"h5 cut short", keras_version.substr(0, 100), std::nullopt},
      {"text axis pads@", "axis pads@ strides@ kernel_shape@", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(probe(c.bytes), c.expected) << c.name;
}

TEST(FormatProbeTest, RandomBytesAreNothing) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::string s(1 + rng() % 4096, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    if (round % 2) s.replace(4, 4, "TFL3");
    EXPECT_EQ(probe(s), std::nullopt) << "round " << round;
  }
}

TEST(FormatProbeTest, FilesAreReadLikeMemory) {
  // A model whose graph is padded past the read window: the walk skips the payload by offset.
  std::string padded_graph = onnx_graph(kRelu) + len(5, std::string(300000, 'w'));
  std::string templ = (fs::temp_directory_path() / "format_probe_XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir = templ;
  const fs::path file = dir / "model.bin";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string bytes = onnx_model(padded_graph);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  EXPECT_EQ(probe_model_format(file), "onnx");
  EXPECT_EQ(probe_model_format(dir / "missing"), std::nullopt);
  EXPECT_EQ(probe_model_format(dir), std::nullopt);
  fs::remove_all(dir);
}

// ---- how much a probe reads ------------------------------------------------------------------------------

namespace {

using ostrel::native::kLongestIrXml;
using ostrel::native::ProbeOptions;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// `head`, then `unit` repeated up to `size` bytes.
void fill(std::string& bytes, const std::string& head, const std::string& unit, std::size_t size) {
  std::string block;
  while (block.size() < (1 << 20)) block += unit;
  bytes = head;
  while (bytes.size() + block.size() <= size) bytes += block;
  while (bytes.size() + unit.size() <= size) bytes += unit;
}

}  // namespace

TEST(FormatProbeTest, XmlCheckReadsNoFurtherThanItsCap) {
  // Files larger than the cap whose every walk (blanks of a prolog, a comment, character data, an attribute
  // value, a comment of near ends) would go on to their end: the check stops at the cap.
  const std::size_t size = kLongestIrXml + (16 << 20);
  const std::uint64_t slack = 1 << 20;  // what the other checks read, and one piece
  struct Case {
    const char* name;
    std::string head, unit;
  };
  const std::vector<Case> cases = {
      {"blanks", "", " "},
      {"comment", "<!--", "A"},
      {"character data", "<net>", "A"},
      {"attribute value", "<net a=\"", "A"},
      {"comment of dashes", "<!--", "-"},
  };
  std::string bytes;
  bytes.reserve(size);
  for (const auto& c : cases) {
    fill(bytes, c.head, c.unit, size);
    std::uint64_t read = 0;
    ProbeOptions options;
    options.bytes_read = &read;
    EXPECT_EQ(probe_model_format(as_bytes(bytes), options), std::nullopt) << c.name;
    EXPECT_GE(read, kLongestIrXml) << c.name;
    EXPECT_LE(read, kLongestIrXml + slack) << c.name;
  }

  // The same through a file, read in windows.
  std::string templ = (fs::temp_directory_path() / "format_probe_XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path file = fs::path(templ) / "comment.xml";
  fill(bytes, "<!--", "A", size);
  {
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::uint64_t read = 0;
  ProbeOptions options;
  options.bytes_read = &read;
  EXPECT_EQ(probe_model_format(file, options), std::nullopt);
  EXPECT_GE(read, kLongestIrXml);
  EXPECT_LE(read, kLongestIrXml + slack);
  fs::remove_all(templ);
}

TEST(FormatProbeTest, ProtobufWalksStopAtTheirFieldCap) {
  // Two-byte fields past the cap: the ONNX and Core ML checks each walk kMostMessageFields of them.
  std::string bytes;
  fill(bytes, "", "\x08\x01", 4 * ostrel::native::kMostMessageFields);
  std::uint64_t read = 0;
  ProbeOptions options;
  options.bytes_read = &read;
  EXPECT_EQ(probe_model_format(as_bytes(bytes), options), std::nullopt);
  EXPECT_LE(read, 4 * ostrel::native::kMostMessageFields + (std::uint64_t{1} << 20));
  // The fields inside a group count: one group of them is walked no further.
  bytes = "K" + bytes + "L";
  read = 0;
  EXPECT_EQ(probe_model_format(as_bytes(bytes), options), std::nullopt);
  EXPECT_LE(read, 4 * ostrel::native::kMostMessageFields + (std::uint64_t{1} << 20));
}

TEST(FormatProbeTest, InterruptCheckIsAskedWhileTheChecksRead) {
  // An unended comment (the XML check) and a long run of protobuf fields (the ONNX and Core ML checks):
  // the check is asked every megabyte read, and what it throws ends the probe there.
  struct Stop {};
  struct Case {
    const char* name;
    std::string head, unit;
  };
  const std::vector<Case> cases = {
      {"comment", "<!--", "A"},
      {"protobuf fields", "", "\x08\x01"},
  };
  constexpr std::uint64_t kEvery = 1 << 20;
  std::string bytes;
  for (const auto& c : cases) {
    fill(bytes, c.head, c.unit, 64 << 20);
    std::uint64_t read = 0;
    int calls = 0;
    ProbeOptions options;
    options.check_every = kEvery;
    options.bytes_read = &read;
    options.check_interrupt = [&] {
      if (++calls == 3) throw Stop{};
    };
    EXPECT_THROW(probe_model_format(as_bytes(bytes), options), Stop) << c.name;
    EXPECT_EQ(calls, 3) << c.name;
    EXPECT_GE(read, 3 * kEvery) << c.name;
    EXPECT_LT(read, 4 * kEvery) << c.name;
  }
}

// ---- where markers count ---------------------------------------------------------------------------------

namespace {

using ostrel::native::marker_layout;
using ostrel::native::MarkerLayout;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

MarkerLayout layout_of(const std::string& bytes) {
  return marker_layout(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string le(std::uint64_t v, int n) {
  std::string s(static_cast<std::size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A zip archive written by hand: each member's local header and data, the central directory, its end.
// A zip64 member keeps its compressed size and header offset in the zip64 extra field only.
struct ZipItem {
  std::string name, data;
  std::uint16_t method = 0, flags = 0;
  bool zip64 = false;
};
struct Zip {
  std::string bytes;
  std::vector<std::uint64_t> data_at;  // where each member's data begins
};
Zip zip_archive(const std::vector<ZipItem>& items) {
  Zip zip;
  std::string directory;
  for (const auto& item : items) {
    const std::uint64_t header = zip.bytes.size();
    const std::uint64_t size = item.data.size();
    zip.bytes += le(0x04034b50, 4) + le(20, 2) + le(item.flags, 2) + le(item.method, 2) + le(0, 4) +
                 le(0, 4) + le(size, 4) + le(size, 4) + le(item.name.size(), 2) + le(4, 2) + item.name +
                 "\xfe\xca\0\0"s;  // an empty extra field of its own
    zip.data_at.push_back(zip.bytes.size());
    zip.bytes += item.data;
    const std::uint64_t big = 0xffffffff;
    const std::string extra =
        item.zip64 ? le(1, 2) + le(24, 2) + le(size, 8) + le(size, 8) + le(header, 8) : "";
    directory += le(0x02014b50, 4) + le(20, 2) + le(20, 2) + le(item.flags, 2) + le(item.method, 2) +
                 le(0, 4) + le(0, 4) + le(item.zip64 ? big : size, 4) + le(item.zip64 ? big : size, 4) +
                 le(item.name.size(), 2) + le(extra.size(), 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) +
                 le(item.zip64 ? big : header, 4) + item.name + extra;
  }
  const std::uint64_t cd = zip.bytes.size();
  zip.bytes += directory + le(0x06054b50, 4) + le(0, 4) + le(items.size(), 2) + le(items.size(), 2) +
               le(directory.size(), 4) + le(cd, 4) + le(0, 2);
  return zip;
}

}  // namespace

TEST(MarkerLayoutTest, FlatBufferIdentifierCountsOnlyAtBytes4To7) {
  const std::string tail(12, '\0');
  const MarkerLayout flat = layout_of("\x10\0\0\0TFL3"s + tail);
  EXPECT_EQ(flat.flat_buffer_identifier, "TFL3");
  EXPECT_TRUE(flat.opaque.empty());
  EXPECT_TRUE(flat.counts("TFL3", 4));
  EXPECT_FALSE(flat.counts("TFL3", 8));
  EXPECT_FALSE(flat.counts("TFL2", 4));  // another identifier than the one the file carries
  EXPECT_TRUE(flat.counts("TFLx", 9));   // not of the identifier's form: an ordinary marker
  EXPECT_TRUE(flat.counts("ptrt+", 4));
  // Bytes 0-3 that are no root offset: aligned, at least 8, with its four bytes inside the file.
  for (const std::string& head :
       {"\0\0\0\0"s, "\x04\0\0\0"s, "\x0a\0\0\0"s, "\x14\0\0\0"s, "\x10\0\0\x01"s}) {
    const MarkerLayout other = layout_of(head + "TFL3" + tail);
    EXPECT_EQ(other.flat_buffer_identifier, "") << int(head[0]);
    EXPECT_FALSE(other.counts("TFL3", 4)) << int(head[0]);
  }
  EXPECT_FALSE(layout_of("\x08\0\0\0TFL").counts("TFL3", 4));
  EXPECT_FALSE(layout_of("").counts("TFL2", 4));
  EXPECT_TRUE(ostrel::native::is_flat_buffer_identifier("TFL0"));
  for (const char* marker : {"TFL", "TFL23", "tfl3", "TFLa", "ptrt+"})
    EXPECT_FALSE(ostrel::native::is_flat_buffer_identifier(marker)) << marker;
}

TEST(MarkerLayoutTest, GzipDataAfterTheHeaderIsOpaque) {
  auto gzip = [](std::uint8_t flags, const std::string& fields) {
    return "\x1f\x8b\x08"s + static_cast<char>(flags) + std::string(6, '\0') + fields + std::string(40, 'z');
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t data;  // 0: not recognised as gzip
  };
  const std::vector<Case> cases = {
      {"plain", gzip(0, ""), 10},
      {"name", gzip(0x08, "m.tar\0"s), 16},
      {"empty name", gzip(0x08, "\0"s), 11},
      {"extra, name, comment, header crc", gzip(0x1e, "\x02\0ab" "n\0" "c\0" "\x01\x02"s), 20},
      {"name without its end", gzip(0x08, std::string(100, 'n')), 0},
      {"reserved flag", gzip(0x40, ""), 0},
      {"method other than deflate", "\x1f\x8b\x07\0"s + std::string(50, 'z'), 0},
      {"header only", "\x1f\x8b\x08\0"s + std::string(6, '\0'), 0},
  };
  for (const auto& c : cases) {
    const MarkerLayout layout = layout_of(c.bytes);
    const Ranges expected = c.data ? Ranges{{c.data, c.bytes.size()}} : Ranges{};
    EXPECT_EQ(layout.opaque, expected) << c.name;
  }
  const MarkerLayout named = layout_of(gzip(0x08, "ptrt+\0"s));
  EXPECT_TRUE(named.counts("ptrt+", 10));   // in the name field
  EXPECT_FALSE(named.counts("ptrt+", 13));  // runs into the data
  EXPECT_FALSE(named.counts("ptrt+", 20));
}

TEST(MarkerLayoutTest, ZipMembersThatAreCompressedOrEncryptedAreOpaque) {
  const std::string data(64, 'd');
  const Zip zip = zip_archive({{"stored.json", data},
                               {"deflated.bin", data, 8},
                               {"encrypted_stored.bin", data, 0, 0x0001},
                               {"zip64_deflated.bin", data, 8, 0, true},
                               {"zip64_stored.bin", data, 0, 0, true},
                               {"empty_deflated.bin", "", 8}});
  const MarkerLayout layout = layout_of(zip.bytes);
  const Ranges expected = {{zip.data_at[1], zip.data_at[1] + 64},
                           {zip.data_at[2], zip.data_at[2] + 64},
                           {zip.data_at[3], zip.data_at[3] + 64}};
  EXPECT_EQ(layout.opaque, expected);
  EXPECT_TRUE(layout.counts("ptrt+", zip.data_at[0]));        // stored data
  EXPECT_TRUE(layout.counts("ptrt+", zip.data_at[4]));        // stored data of a zip64 member
  EXPECT_TRUE(layout.counts("ptrt+", zip.data_at[1] - 5));    // ends where the compressed data begins
  EXPECT_FALSE(layout.counts("ptrt+", zip.data_at[1] - 4));   // reaches into it
  EXPECT_FALSE(layout.counts("ptrt+", zip.data_at[1] + 59));  // its last five bytes
  EXPECT_TRUE(layout.counts("ptrt+", zip.data_at[1] + 64));   // just past it
  EXPECT_TRUE(layout.counts("ptrt+", zip.bytes.size() - 30));  // the central directory

  // A directory that points at no local header, or that cannot be found: no zip layout, everything counts.
  for (std::size_t damaged : {zip.data_at[1] - 46, zip.bytes.size() - 6}) {
    std::string bytes = zip.bytes;
    bytes[damaged] ^= 0x55;
    EXPECT_TRUE(layout_of(bytes).opaque.empty()) << damaged;
  }
  Zip past_end = zip_archive({{"deflated.bin", data, 8}});
  past_end.bytes.replace(18, 4, le(1 << 20, 4));  // the local header's sizes are not read
  EXPECT_EQ(layout_of(past_end.bytes).opaque, (Ranges{{past_end.data_at[0], past_end.data_at[0] + 64}}));
  std::string lying = past_end.bytes;
  lying.replace(past_end.bytes.size() - 22 - 46 - 12 + 20, 4, le(1 << 20, 4));  // directory: compressed size
  EXPECT_TRUE(layout_of(lying).opaque.empty());
}

TEST(MarkerLayoutTest, AZippedSavedModelFolderCountsNoMarkerUnlessKerasMembersDecide) {
  // Keras 2 kept its metadata beside the SavedModel; Python's zipfile stores every member as it is.
  const std::string metadata = R"({"class_name": "Functional", "keras_version": "2.15.0"})";
  struct Case {
    const char* name;
    std::vector<std::string> members;  // "keras_metadata.pb" holds the metadata
    bool saved_model;
  };
  const std::vector<Case> cases = {
      {"in one top folder", {"m/", "m/saved_model.pb", "m/keras_metadata.pb", "m/variables/v.index"}, true},
      {"at the top", {"saved_model.pb", "keras_metadata.pb", "variables/v.index"}, true},
      {"names starting with ./", {"./", "./m/", "./m/saved_model.pb", "./m/keras_metadata.pb"}, true},
      {"text form", {"m/saved_model.pbtxt", "m/keras_metadata.pb"}, true},
      {"chunked form", {"m/keras_metadata.pb", "m/saved_model.cpb"}, true},
      // Extraction keeps these folders as they are: TensorFlow finds no SavedModel at their top.
      {"top folder beside a file", {"m/saved_model.pb", "m/keras_metadata.pb", "README"}, false},
      {"top folder beside __MACOSX", {"m/saved_model.pb", "m/keras_metadata.pb", "__MACOSX/._m"}, false},
      {"two folders deep", {"a/m/saved_model.pb", "a/m/keras_metadata.pb"}, false},
      {"other names", {"m/saved_model.pb.bak", "m/my_saved_model.pb", "m/keras_metadata.pb"}, false},
  };
  for (const auto& c : cases) {
    std::vector<ZipItem> items;
    std::size_t with_metadata = 0;
    for (const std::string& name : c.members) {
      const bool is_metadata = name.ends_with("keras_metadata.pb");
      if (is_metadata) with_metadata = items.size();
      items.push_back({name, is_metadata ? metadata : name.ends_with("/") ? "" : "data"});
    }
    const Zip zip = zip_archive(items);
    const MarkerLayout layout = layout_of(zip.bytes);
    const Ranges whole = {{0, zip.bytes.size()}};
    EXPECT_EQ(layout.opaque, c.saved_model ? whole : Ranges{}) << c.name;
    const std::uint64_t marker = zip.data_at[with_metadata] + metadata.find("keras_version");
    EXPECT_EQ(layout.counts("keras_version", marker), !c.saved_model) << c.name;
  }

  // A Keras archive's own members at its top decide first: Keras loads it from them, a root SavedModel file
  // beside them or not, so it stays a Keras archive whose stored members count.
  std::vector<ZipItem> keras = {
      {"config.json", "{}"}, {"metadata.json", metadata}, {"model.weights.h5", "w"}};
  for (const bool with_saved_model : {false, true}) {
    if (with_saved_model) keras.push_back({"saved_model.pb", "data"});
    const Zip zip = zip_archive(keras);
    EXPECT_EQ(probe(zip.bytes), "keras") << with_saved_model;
    EXPECT_TRUE(layout_of(zip.bytes).opaque.empty()) << with_saved_model;
    EXPECT_TRUE(
        layout_of(zip.bytes).counts("keras_version", zip.data_at[1] + metadata.find("keras_version")));
  }
  for (const std::vector<ZipItem>& saved_model :
       {// The same members inside a SavedModel's top folder are the folder's files, which Keras never reads.
        std::vector<ZipItem>{{"m/config.json", "{}"},
                             {"m/metadata.json", metadata},
                             {"m/model.weights.h5", "w"},
                             {"m/saved_model.pb", "data"}},
        // "config.json" alone makes no Keras archive.
        std::vector<ZipItem>{{"config.json", "{}"}, {"saved_model.pb", "data"}}}) {
    const Zip zip = zip_archive(saved_model);
    EXPECT_EQ(probe(zip.bytes), std::nullopt);
    EXPECT_EQ(layout_of(zip.bytes).opaque, (Ranges{{0, zip.bytes.size()}}));
  }
}

TEST(MarkerLayoutTest, AnOpenVinoIrWithItsWeightsIsOpaqueWhateverItsMetadataNames) {
  // What a conversion of a quantized ONNX model keeps in the IR's metadata.
  std::string converted = kIr;
  converted.replace(converted.find("\t<rt_info />"), 12,
                    "\t<rt_info>\n\t\t<framework>\n\t\t\t<onnx.infer value=\"onnxruntime.quant\" />\n"
                    "\t\t</framework>\n\t</rt_info>");
  auto with_root = [&](const std::string& root) {
    std::string s = converted;
    s.replace(s.find("<net name=\"m\" version=\"11\">"), 28, root);
    return s;
  };
  std::string templ = (fs::temp_directory_path() / "format_probe_XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir = templ;
  auto write = [](const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* weights;  // the file written beside, or nullptr
    bool opaque;
  };
  const std::vector<Case> cases = {
      {"model.xml", converted, "model.bin", true},
      {"single-quoted.xml", with_root("<net version='10' name='m'>"), "single-quoted.bin", true},
      {"other-suffix.ir", converted, "other-suffix.bin", true},
      {"without-weights.xml", converted, nullptr, false},
      {"weights-named-otherwise.xml", converted, "weights-named-otherwise.xml.bin", false},
      {"no-version.xml", with_root("<net name=\"m\">"), "no-version.bin", false},
      {"version-not-a-number.xml", with_root("<net name=\"m\" version=\"v11\">"), "version-not-a-number.bin",
       false},
      {"version-in-a-value.xml", with_root("<net name=\"version='11'\">"), "version-in-a-value.bin", false},
      {"not-an-ir.xml", "<model><layers/><edges/><onnx.infer/></model>", "not-an-ir.bin", false},
  };
  for (const auto& c : cases) {
    write(dir / c.name, c.bytes);
    if (c.weights) write(dir / c.weights, std::string(8, '\0'));
    const MarkerLayout layout = marker_layout(dir / c.name);
    const Ranges expected = c.opaque ? Ranges{{0, c.bytes.size()}} : Ranges{};
    EXPECT_EQ(layout.opaque, expected) << c.name;
    EXPECT_EQ(layout.counts("onnx.", c.bytes.find("onnx.infer")), !c.opaque) << c.name;
  }
  // Weights that are a folder are no weights file.
  fs::create_directory(dir / "folder-weights.bin");
  write(dir / "folder-weights.xml", converted);
  EXPECT_TRUE(marker_layout(dir / "folder-weights.xml").opaque.empty());
  // The same bytes in memory: no weights beside them, so markers count.
  EXPECT_TRUE(layout_of(converted).opaque.empty());
  fs::remove_all(dir);
}

TEST(MarkerLayoutTest, IrCheckAsksTheInterruptCheck) {
  // An IR whose layers run over a few MiB before its edges: the check reads them all.
  std::string bytes = "<net name=\"m\" version=\"11\">\n<layers>\n";
  while (bytes.size() < (4 << 20)) bytes += "<layer id=\"0\" name=\"x\" type=\"Parameter\"/>\n";
  bytes += "</layers>\n<edges/>\n</net>\n";
  std::string templ = (fs::temp_directory_path() / "format_probe_XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir = templ;
  std::ofstream(dir / "m.xml", std::ios::binary) << bytes;
  std::ofstream(dir / "m.bin", std::ios::binary) << "w";
  EXPECT_EQ(marker_layout(dir / "m.xml").opaque, (Ranges{{0, bytes.size()}}));
  struct Stop {};
  int calls = 0;
  ProbeOptions options;
  options.check_every = 256 << 10;
  options.check_interrupt = [&] {
    if (++calls == 3) throw Stop{};
  };
  EXPECT_THROW(marker_layout(dir / "m.xml", options), Stop);
  EXPECT_EQ(calls, 3);
  fs::remove_all(dir);
}
