// Structural recognition of model files: tells a model format by its own layout (protobuf fields, flat buffer
// tables, XML elements, zip directory, HDF5 object headers), never by a text found somewhere in the file.
//
// Framework detection asks this only when no marker of its table matched, so the table's answers stay as
// they are; this check recognises files of current exporters that hold none of the table's markers.
//
// Formats, tried in this order (the framework's value text in brackets):
//   - ONNX ModelProto ("onnx"): the whole file parses as protobuf; ir_version, at least one opset_import
//     with a version, and a graph whose nodes name their operator.
//   - Core ML Model ("coreml"): the whole file parses as protobuf; specificationVersion, a description
//     whose features have names, and exactly one model-type field.
//   - TFLite flat buffer ("tflite"): file identifier "TFL3" at offset 4, a root table inside the file
//     with schema version 3 and a non-empty vector of subgraphs.
//   - OpenVINO IR ("openvino"): an XML document whose root element is `net` with `layers` and `edges`
//     children, both within the first kLongestIrXml bytes.
//   - Keras ".keras" archive ("keras"): a zip archive whose central directory lists "config.json" and
//     "metadata.json" or "model.weights.h5" at its top, Keras's own members, whatever else it holds (a
//     root "saved_model.pb" too: Keras loads the archive from its own members).
//   - Keras ".h5" file ("keras"): an HDF5 file whose root group carries the attribute "keras_version" or
//     "model_config" (compact attribute storage, the kind h5py writes for these).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::native {

// An OpenVINO IR's XML holds the graph only (the weights are in the ".bin"): the check reads no further
// than this into a file, prolog, comments and character data included, and a document whose root element
// has not shown its `layers` and `edges` children by then is no IR.
inline constexpr std::uint64_t kLongestIrXml = std::uint64_t{256} << 20;

// The ONNX and Core ML format checks read no more fields of a protobuf message than this (those inside its
// groups counted): real models hold a few top-level fields and at most some hundred thousand in a graph, so
// a check that reaches it (a crafted file of tiny fields) stops there and the message is taken as none of
// these formats. The walk over an ONNX model's external data has no such cap: it reads every field.
inline constexpr std::uint64_t kMostMessageFields = std::uint64_t{1} << 22;

// How a probe runs. A check can read hundreds of MiB of a large file before it gives up.
struct ProbeOptions {
  // Called about every `check_every` bytes the checks read; it may throw to end the probe, and the
  // exception reaches the caller of probe_model_format.
  std::function<void()> check_interrupt;
  std::uint64_t check_every = std::uint64_t{1} << 20;
  // When set, receives the number of bytes the checks read (a byte read by two checks counts twice), also
  // when check_interrupt ended the probe.
  std::uint64_t* bytes_read = nullptr;
};

// The framework's value text of a recognised model file, or nullopt (also when the file cannot be read or
// ends early).
std::optional<std::string> probe_model_format(const std::filesystem::path& path,
                                              const ProbeOptions& options = {});
std::optional<std::string> probe_model_format(std::span<const std::uint8_t> bytes,
                                              const ProbeOptions& options = {});

// Where a marker of framework detection counts in a file. Markers are short texts; the bytes that an archive
// holds compressed or encrypted look random, and random bytes spell a marker of four or five characters now
// and then (a four-character one about once in 4 GiB, or in 16 MiB of URL-safe base64 text), so a marker
// found there says nothing about the file. A file is first recognised by its own structure:
//   - A flat buffer whose bytes 0-3 hold a root offset inside the file carries its identifier at bytes 4-7.
//     A marker that has the form of a TFLite file identifier ("TFL" and a digit) counts only there, and
//     only in such a file; found anywhere else (in a Fernet token, in compressed or random bytes, in text)
//     it does not count.
//   - A gzip file compresses everything after its header: only the header (its name and comment fields)
//     holds markers that count.
//   - In a zip archive, the data of a member that is compressed or encrypted holds no marker that counts;
//     its file names and the data of members stored as they are (the members of a ".keras" archive, of
//     TorchScript and torch package archives) do.
//   - A TensorFlow SavedModel's protocol buffer ("saved_model.pb": schema version 1 and meta graphs, each
//     with its meta information and graph) is a framework that detection never guesses, as its folder is
//     not: no marker counts anywhere in it. Keras 2 wrote the metadata of the models it saved this way
//     into it, "keras_version" among it, which does not make the file a Keras model file.
//   - A zip archive of a SavedModel folder counts no marker either, its stored members and names
//     included: the folder it unpacks to (its one top-level folder moved up, as extraction does) holds
//     "saved_model.pb", "saved_model.pbtxt" or "saved_model.cpb", the files by which TensorFlow tells a
//     SavedModel folder, and the archive is no Keras archive (whose own members decide first). Keras 2
//     kept its metadata in "keras_metadata.pb" beside "saved_model.pb", and Python's zipfile stores
//     members as they are by default.
//   - An OpenVINO IR (an XML document whose root `net` states its version and holds `layers` and `edges`,
//     with its weights file beside it: the path with the extension ".bin") is an OpenVINO model whatever
//     its texts name: no marker counts anywhere in it. Its metadata keeps what the model it was converted
//     from carried (`<framework><onnx.infer .../></framework>` for a quantized ONNX model), and its layer
//     names are the source model's; the structural check then names it.
//   - A pickled checkpoint keeps its encrypted records as Fernet tokens, which are URL-safe base64 text:
//     of the detection table's markers, only the TFLite identifiers are short enough to appear in them by
//     chance, and those count only where a flat buffer carries them. Its plain records (the "<mapping>"
//     text of an OpenVINO checkpoint, a TensorRT engine) count as they are.
// Everything else counts wherever it is.
struct MarkerLayout {
  // Bytes in which no marker counts (compressed or encrypted data, a whole SavedModel), [begin, end),
  // sorted and disjoint.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> opaque;
  // Bytes 4-7 of a file whose bytes 0-3 hold a flat buffer's root offset (aligned, inside the file);
  // empty for other files.
  std::string flat_buffer_identifier;

  // True when an occurrence of `marker` whose first byte is at `offset` counts.
  bool counts(std::string_view marker, std::uint64_t offset) const;
};

// The layout of a file; a file that cannot be read, is not a regular file or is empty has the empty layout
// (every marker but the TFLite identifiers counts everywhere). `options.check_interrupt` is asked as the
// probe's checks ask it (the IR check can read up to kLongestIrXml bytes).
MarkerLayout marker_layout(const std::filesystem::path& path, const ProbeOptions& options = {});
MarkerLayout marker_layout(std::span<const std::uint8_t> bytes);

// True for a marker of the form of a TFLite file identifier: "TFL" followed by a digit.
bool is_flat_buffer_identifier(std::string_view marker);

// A tensor that an ONNX model keeps as external data: its name (at most its first 1024 bytes; empty when it
// has none), whether it is an initializer of a graph (sparse ones included) or a node attribute's tensor,
// its "location" text, the file relative to the model's folder as the model gives it, and whether ONNX
// Runtime reads it when it loads the model. It does not read an initializer of the main graph (nor the
// value of a Constant node there, which it makes an initializer named by the node's output) that nothing
// names: no node of the graph or of a subgraph (where a subgraph does not define the name itself), no
// output of the graph, and, from IR version 4 on, no input of the graph. It removes those unread. Every
// other such tensor it reads, used or not.
struct ExternalTensor {
  std::string name;
  bool initializer = false;
  std::string location;
  bool read = true;
};

// The tensors an ONNX model file keeps as external data, in the order the file holds them (a location
// that several tensors name comes once for each), or why the file cannot be read as a model.
struct ExternalTensors {
  std::vector<ExternalTensor> tensors;
  // Empty when the file was read whole; otherwise why not, where the walk stopped (bytes that protobuf
  // would not read as a message, subgraphs nested deeper than protobuf reads), and `tensors` is empty.
  std::string unreadable;
};

// The external data of an ONNX model file, read as protobuf reads the file: a singular message field given
// more than once is merged into its first occurrence, a later scalar replaces an earlier one, an enum value
// the enum does not name is ignored, and fields the walk does not read are skipped however many there are
// (groups as protobuf skips them). nullopt when the file cannot be opened or is not a regular file. The
// walk reads the model's structure, never the tensors' data, each byte once, and asks
// `options.check_interrupt` as the probe's checks do (what it throws reaches the caller).
std::optional<ExternalTensors> onnx_external_tensors(const std::filesystem::path& path,
                                                     const ProbeOptions& options = {});

// The "location" texts of the tensors an ONNX model file keeps as external data, read or not, each once,
// in the order first met; empty when there are none or the file cannot be read as a model.
std::vector<std::string> onnx_external_data_locations(const std::filesystem::path& path,
                                                      const ProbeOptions& options = {});

}  // namespace ostrel::native
