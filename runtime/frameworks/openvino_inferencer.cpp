// The OpenVINO back-end: OpenVinoInferencer loads an OpenVINO model (a ".xml" with its ".bin", or a
// pickled or zipped checkpoint unpacked first) with the OpenVINO runtime's `Core`, compiles it for the
// CPU, reports its input names, shapes (-1 for a dynamic dimension) and element types, predicts with a
// shape check (a dynamic dimension takes any size) and benchmarks through the base benchmark.
//
// Threads may predict on one inferencer: each call checks and converts its inputs, then runs alone on the
// compiled model's own inference request under the handle's lock (runtime/handle_lock.hpp); the CPU
// plugin spreads one inference over every core already. A failed inference can leave the compiled model
// failing every later one: it is renewed under the same lock before any other call runs on it.
//
// OpenVinoInferencer is a real Python subclass of BaseInferencer whose members are C++ functions; the
// runtime is called through its Python API. Module attributes (Core, format_map, the exception classes,
// the checkpoint functions) are read at each use, so tests may replace them.
//
// Unpacked checkpoints live in a fresh folder of the temporary directory, removed whole once the model
// is compiled or the load failed (only a folder the unpackers made is removed). A SIGTERM during a load
// is handled like Ctrl-C until that removal is done (TerminationAsInterrupt), then ends the process.
//
// The runtime reads a model only from text paths: a path whose bytes are not UTF-8 is read through a
// temporary folder of links with plain names, removed once the model is compiled.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/errors.hpp"
#include "bindings/logging.hpp"
#include "bindings/names.hpp"
#include "bindings/signals.hpp"
#include "bindings/values.hpp"
#include "modtree/classes.hpp"
#include "modtree/modtree.hpp"
#include "runtime/backend_support.hpp"
#include "runtime/checkpoint_files.hpp"
#include "runtime/framework_gate.hpp"
#include "runtime/handle_lock.hpp"
#include "runtime/keyword_calls.hpp"
#include "runtime/load_errors.hpp"

namespace py = pybind11;
using namespace ostrel::literals;
using ostrel::raise;
using ostrel::truthy;

namespace {

constexpr const char* kFile = "ostrel/frameworks/openvino_inferencer.py";

ostrel::ModuleAttributes mod_attr;  // this module

void log(py::handle self, int level, const std::string& message) {
  ostrel::log(self.attr("_logger"_id), level, message, kFile);
}

// ---- unpack folders ---------------------------------------------------------------------------------

// The real path of `path` (the file system's bytes), links resolved; empty when it cannot be resolved.
std::string real_path(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string out(real);
  std::free(real);
  return out;
}

// After a load, successful or not: removes the whole unpack folder of `xml_path`, the entry of
// `temporary` (the temporary directory's real path, read before the checkpoint was unpacked) named like
// the unpackers name their folders on the way down to the XML; nothing outside it (an XML elsewhere is
// named in a warning when the load succeeded, and left). A failure is logged; a loaded model stays.
// The folder is found natively: no Python code runs before its removal starts, so an interrupt that a
// SIGTERM left pending while the runtime worked (Python raises it at its next line) cannot skip the
// removal; one raised by the removal's own Python code lets it finish natively (remove_folder_to_the_end).
void remove_unpack_folder(py::object self, py::object xml_path, const std::string& temporary, bool loaded) {
  const std::string xml = ostrel::fs_encoded(xml_path);
  const std::size_t slash = xml.rfind('/');  // the folder as os.path.dirname names it
  std::string folder = slash == std::string::npos ? std::string() : xml.substr(0, slash + 1);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string real = real_path(folder.empty() ? std::string(".") : folder);
  std::string root;
  if (!temporary.empty() && real.size() > temporary.size() + 1 && real.compare(0, temporary.size(), temporary) == 0 &&
      real[temporary.size()] == '/') {
    const std::string rel = real.substr(temporary.size() + 1);
    const std::string first = rel.substr(0, rel.find('/'));
    if (first.rfind("unpickle_", 0) == 0 || first.rfind("checkpoints_", 0) == 0) root = temporary + "/" + first;
  }
  if (root.empty()) {
    if (loaded)
      log(self, ostrel::kWarning,
          "Not removing " + ostrel::str(ostrel::fs_path(py::bytes(folder))) +
              ": it is not inside a folder made for unpacking the checkpoint.");
    return;
  }
  const py::object name = ostrel::fs_path(py::bytes(root));
  try {
    ostrel::remove_folder_to_the_end(name, [&] { mod_attr("shutil"_id).attr("rmtree"_id)(name); });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log(self, ostrel::kWarning,
        "Failed to remove the unpacked checkpoint folder " + ostrel::str(name) + ": " + ostrel::str(e.value()));
  }
}

// ---- loading ----------------------------------------------------------------------------------------

py::tuple deserialize_file_if_needed(py::object checkpoint_file) {
  py::object types = mod_attr("OpenVinoCheckpointTypes"_id);
  bool needed = false;
  py::object xml_type = types.attr("XML"_id);
  if (!py::object(checkpoint_file["type"_id]).equal(xml_type)) {
    py::dict unpackers;
    unpackers[types.attr("ZIP"_id)] = mod_attr("unzip_openvino_checkpoint_file"_id);
    unpackers[types.attr("PICKLE"_id)] = mod_attr("unpickle_openvino_checkpoint_files"_id);
    py::object unpack = unpackers[checkpoint_file["type"_id]];
    checkpoint_file[py::str("checkpoint_path")] = unpack(checkpoint_file[py::str("checkpoint_path")]);
    checkpoint_file[py::str("type")] = types.attr("XML"_id);
    needed = true;
  }
  return py::make_tuple(checkpoint_file, needed);
}

// The weights beside `xml` (the file system's bytes of the path): its final ".xml" replaced by ".bin".
// A file named the older way, with every ".xml" of the path replaced, is taken only when the first is
// missing and it exists.
std::string weights_path(const std::string& xml) {
  std::string legacy = xml;
  for (std::size_t at = legacy.find(".xml"); at != std::string::npos; at = legacy.find(".xml", at + 4))
    legacy.replace(at, 4, ".bin");
  if (xml.size() < 4 || xml.compare(xml.size() - 4, 4, ".xml") != 0) return legacy;
  std::string weights = xml.substr(0, xml.size() - 4) + ".bin";
  if (weights == legacy) return weights;
  struct stat st{};
  if (!ostrel::stat_path(py::bytes(weights), st) && ostrel::stat_path(py::bytes(legacy), st)) return legacy;
  return weights;
}

// The footprint of the model: an IR's ".xml" with its weights; an archive is the one file.
py::object model_size(py::object self) {
  const py::bytes checkpoint = ostrel::fs_encoded(self.attr("_checkpoint_file"_id));
  const std::string path = checkpoint;
  std::vector<std::filesystem::path> companions;
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".xml") == 0)
    companions.push_back(std::filesystem::path(weights_path(path)));
  return ostrel::model_size_mib(checkpoint, companions);
}

// An input's shape, -1 for a dynamic dimension. The dimensions are read by index: the runtime ends an
// iteration over a shape with a C++ exception, which costs more than the rest of the reading.
py::tuple input_shape(py::handle input) {
  py::object shape = input.attr("get_partial_shape"_id)();
  const Py_ssize_t rank = PyObject_Length(shape.ptr());  // a shape of dynamic rank raises RuntimeError
  if (rank < 0) throw py::error_already_set();
  py::tuple dims(rank);
  for (Py_ssize_t i = 0; i < rank; ++i) {
    py::object d = ostrel::steal(PySequence_GetItem(shape.ptr(), i));
    py::object size = truthy(d.attr("is_static"_id)) ? py::object(d.attr("get_length"_id)()) : py::object(py::int_(-1));
    PyTuple_SET_ITEM(dims.ptr(), i, size.release().ptr());
  }
  return dims;
}

// Keeps the calling thread's alternate signal stack as it was. Compiling a model makes the runtime put one
// of its own on the compiling thread, which can stay registered after its memory is freed; a signal
// handled there later (Python runs its handlers, Ctrl-C's among them, on the alternate stack) would then
// crash the process instead of raising KeyboardInterrupt.
class KeepSignalStack {
 public:
  KeepSignalStack() : saved_ok_(::sigaltstack(nullptr, &saved_) == 0) {}
  KeepSignalStack(const KeepSignalStack&) = delete;
  KeepSignalStack& operator=(const KeepSignalStack&) = delete;
  ~KeepSignalStack() {
    stack_t now{};
    if (!saved_ok_ || ::sigaltstack(nullptr, &now) != 0) return;
    if (now.ss_sp == saved_.ss_sp && now.ss_size == saved_.ss_size && now.ss_flags == saved_.ss_flags) return;
    stack_t back = saved_;
    back.ss_flags &= SS_DISABLE;  // the state to set: in use or not
    ::sigaltstack(&back, nullptr);
  }

 private:
  stack_t saved_{};
  bool saved_ok_;
};

// A temporary folder of links, "model.xml" and "model.bin", to the files of a model whose path the
// runtime cannot take as text; removed (with its links only) when the load is over.
class LinkedModel {
 public:
  LinkedModel(const std::string& xml, const std::string& weights) {
    folder_ = ostrel::make_temporary_folder(mod_attr("tempfile"_id).attr("gettempdir"_id)(), "openvino_links_");
    if (!link(xml, folder_ + "/model.xml", xml_) || !link(weights, folder_ + "/model.bin", weights_)) {
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, ostrel::fs_path(py::bytes(xml)).ptr());
      remove();
      throw py::error_already_set();
    }
  }
  LinkedModel(const LinkedModel&) = delete;
  LinkedModel& operator=(const LinkedModel&) = delete;
  ~LinkedModel() { remove(); }

  py::object xml() const { return ostrel::fs_path(py::bytes(xml_)); }
  py::object weights() const { return ostrel::fs_path(py::bytes(weights_)); }

 private:
  // Makes `link` point at `target` (made absolute); `made` names it once it exists.
  static bool link(const std::string& target, const std::string& link, std::string& made) {
    std::string absolute = target;
    if (absolute.empty() || absolute[0] != '/')
      absolute = ostrel::fs_encoded(mod_attr("os"_id).attr("getcwd"_id)()).cast<std::string>() + "/" + target;
    if (::symlink(absolute.c_str(), link.c_str()) != 0) return false;
    made = link;
    return true;
  }
  void remove() noexcept {  // no Python: also runs while an exception unwinds
    if (!xml_.empty()) ::unlink(xml_.c_str());
    if (!weights_.empty()) ::unlink(weights_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }

  std::string folder_, xml_, weights_;
};

// ---- the Core a model is compiled by ------------------------------------------------------------------

// One Core per process compiles every model and keeps the runtime's CPU plugin between loads: a plugin
// made per model costs a load a few thread starts (its CPU-feature reader, a new stream executor) and its
// release joins them. Measured with OpenVINO alone: while a Core keeps a plugin that compiled a model since
// released, every compile in a child made by fork hangs or fails, with any Core (the runtime keeps the
// released model's stream executors, idle, for the next compile, and a child's compile is handed
// executors whose threads stayed in the parent). So before each fork (`before_fork`, with the GIL) that
// Core gives up its plugin (`unload_plugin`), and a CPU plugin made and dropped on a Core of its own
// releases the idle executors as it goes (the plugin a live model keeps would not): children that compiled
// afresh then answered in every state of the parent, at 2.5-4 ms a fork once the process compiled
// since the last one. A load that finds that Core compiling on another thread does not wait: it compiles
// with a Core of its own, kept by the handle (`_core`) and released with the model, as does every load
// while a class of the caller's stands in the module's `Core`. A child made by fork makes a Core of its
// own; the one it inherited stays untouched.
struct ProcessCore {
  unsigned generation;  // FrameworkGate::forks() of the process that made it
  py::object core;
  bool compiling = false;     // read and written with the GIL
  bool holds_plugin = false;  // it compiled since the last fork
};
ProcessCore* g_process_core = nullptr;  // one per process; the ones inherited through a fork are kept
py::handle g_runtime_core_class;        // the runtime's own Core class

// Before a fork of the process whose Core compiled since the last one (not while it compiles: a child is
// refused then anyway). Nothing escapes: the fork goes on whatever happens.
void release_plugin_before_fork() {
  ProcessCore* shared = g_process_core;
  if (shared == nullptr || shared->generation != ostrel::FrameworkGate::forks() || shared->compiling ||
      !shared->holds_plugin)
    return;
  shared->holds_plugin = false;
  try {
    shared->core.attr("unload_plugin"_id)("CPU");
  } catch (...) {
  }
  try {
    py::reinterpret_borrow<py::object>(g_runtime_core_class)().attr("get_property"_id)("CPU", "AVAILABLE_DEVICES");
  } catch (...) {
  }
  PyErr_Clear();
}

// Compiles (or imports) what `read` gives, through `compile`; both are given the Core to use. The handle
// keeps a Core only when it has one of its own (`_core`), which goes with the model.
template <class Read, class Compile>
py::object compile_on_process_core(py::handle self, Read read, Compile compile) {
  py::object core_class = mod_attr("Core"_id);
  ProcessCore* shared = nullptr;
  if (core_class.is(g_runtime_core_class)) {
    const unsigned generation = ostrel::FrameworkGate::forks();
    if (g_process_core == nullptr || g_process_core->generation != generation) {
      py::object made = core_class();  // may let other threads run: the first one kept wins
      if (g_process_core == nullptr || g_process_core->generation != generation)
        g_process_core = new ProcessCore{generation, std::move(made)};
    }
    if (!g_process_core->compiling) shared = g_process_core;
  }
  if (shared == nullptr) {
    py::object core = core_class();
    py::object compiled = compile(core, read(core));
    py::handle(self).attr("_core"_id) = core;
    return compiled;
  }
  struct Compiling {
    ProcessCore* core;
    explicit Compiling(ProcessCore* c) : core(c) { core->compiling = true; }
    ~Compiling() { core->compiling = false; }
  };
  py::object compiled;
  {
    const Compiling compiling(shared);
    py::object what = read(shared->core);  // makes no plugin
    shared->holds_plugin = true;
    compiled = compile(shared->core, what);
  }
  if (PyObject_HasAttr(self.ptr(), "_core"_id.ptr()) && PyObject_DelAttr(self.ptr(), "_core"_id.ptr()) != 0)
    throw py::error_already_set();
  return compiled;
}

py::object load_engine(py::object self, py::object xml_path) {
  const std::string xml = ostrel::fs_encoded(xml_path);
  const std::string weights = weights_path(xml);
  // A FIFO or device named like the model or its weights would block the read.
  ostrel::refuse_non_regular(py::bytes(xml));
  ostrel::refuse_non_regular(py::bytes(weights));
  std::optional<LinkedModel> linked;
  py::object model_text, weights_text;
  if (ostrel::undecodable_path(py::bytes(xml)) || ostrel::undecodable_path(py::bytes(weights))) {
    linked.emplace(xml, weights);
    model_text = linked->xml();
    weights_text = linked->weights();
  } else {
    model_text = ostrel::fs_path(py::bytes(xml));
    weights_text = ostrel::fs_path(py::bytes(weights));
  }
  py::object compiled = compile_on_process_core(
      self,
      [&](const py::object& core) {
        return py::object(
            core.attr("read_model"_id)(py::arg("model") = model_text, py::arg("weights") = weights_text));
      },
      [](const py::object& core, const py::object& network) {
        const KeepSignalStack keep;
        return py::object(core.attr("compile_model"_id)(network, "CPU"));
      });
  py::list names, shapes;
  for (py::handle input : compiled.attr("inputs"_id)) {
    names.append(input.attr("get_any_name"_id)());
    shapes.append(input_shape(input));
  }
  self.attr("input_names"_id) = names;
  self.attr("expected_input_shapes"_id) = shapes;
  return compiled;
}

ostrel::LoadErrorTable load_errors() {
  using ostrel::classes;
  return {mod_attr.module(),
          {{classes({PyExc_RuntimeError}), "ModelFrameworkRuntimeError", "Framework runtime error: "},
           {classes({PyExc_ValueError}), "ModelValueError", "Invalid value for OpenVINO model: "}},
          ostrel::OtherLoadErrors::kFailedToLoadCheckpoint};
}

void load_model(py::object self) {
  const ostrel::TerminationAsInterrupt termination;  // until the unpack folder is gone
  ostrel::translating_load_errors([&] {
    // Where the unpackers make their folders, read while none exists (remove_unpack_folder).
    const std::string temporary =
        real_path(ostrel::fs_encoded(mod_attr("tempfile"_id).attr("gettempdir"_id)()));
    // The checkpoint's name goes on, as text: the pointer, the unpacking and the runtime all read it.
    py::object pointer =
        mod_attr("OpenVinoCheckpointPointer"_id)
            .attr("get_openvino_checkpoint_pointer_from_path"_id)(ostrel::fs_path(self.attr("_checkpoint_file"_id)));
    py::tuple resolved = self.attr("deserialize_file_if_needed"_id)(pointer);
    py::object checkpoint = resolved[0];
    bool needed = truthy(resolved[1]);
    py::object xml_path = checkpoint[py::str("checkpoint_path")];
    try {
      self.attr("model"_id) = self.attr("load_engine"_id)(xml_path);
    } catch (py::error_already_set&) {
      if (needed) remove_unpack_folder(self, xml_path, temporary, /*loaded=*/false);
      throw;
    }
    if (needed) remove_unpack_folder(self, xml_path, temporary, /*loaded=*/true);
  }, load_errors);
  termination.check();
}

void assert_loaded_successfully(py::object self) {
  const ostrel::ComponentCheck check(self);
  check(self.attr("model"_id), "Failed to load the OpenVino model.");
  check(self.attr("input_names"_id),
        "The model inputs names could not be inferred from the OpenVino checkpoint.");
  check(self.attr("expected_input_shapes"_id), "Failed to infer the Openvino input shapes from the checkpoint.");
}

void init(py::object self, py::object checkpoint_file, py::object inference_hardware, py::object input_dims,
          py::object static_batch_size, py::object logging_verbosity) {
  // Set before the base constructor, which runs the loading hooks that fill them.
  self.attr("input_names"_id) = py::none();
  self.attr("model"_id) = py::none();
  self.attr("expected_input_shapes"_id) = py::none();
  ostrel::HandleLock::attach(self);
  ostrel::init_base(mod_attr("OpenVinoInferencer"_id), self, checkpoint_file, inference_hardware, input_dims,
                    static_batch_size, logging_verbosity);
  py::object logger = self.attr("_logger"_id);
  if (ostrel::log_enabled(logger, ostrel::kDebug))
    ostrel::log_unchecked(logger, ostrel::kDebug,
                          "Loaded the model " + ostrel::str(checkpoint_file) +
                              " successfully. Input shape: " + ostrel::str(self.attr("expected_input_shapes"_id)),
                          kFile);
}

// ---- shapes, batch and element types ----------------------------------------------------------------

py::object dimensions_from_graph(py::object self) {
  if (!truthy(self.attr("model"_id))) return py::none();
  return self.attr("expected_input_shapes"_id);
}

// Each input's shape without the axis that takes its batch (the whole shape of an input that takes none).
py::object fetch_model_input_dimensions(py::object self) {
  py::object graph = self.attr("_get_dimensions_from_graph"_id)();
  if (graph.is_none()) return py::none();
  return self.attr("_without_batch_axes"_id)(graph);
}

// The inputs as the network declares them: name and full shape, -1 for a dynamic size.
py::object declared_inputs(py::object self) {
  py::object graph = self.attr("_get_dimensions_from_graph"_id)();
  py::object names = self.attr("input_names"_id);
  if (graph.is_none() || names.is_none()) return py::none();
  py::list out;
  size_t n = std::min(py::len(graph), py::len(names));
  for (size_t i = 0; i < n; ++i)
    out.append(py::make_tuple(names[py::int_(i)], py::tuple(graph[py::int_(i)])));
  return out;
}

py::object fetch_model_batch_size(py::object self) {
  py::object batch = self.attr("_is_batch_size_static"_id)(self.attr("_get_dimensions_from_graph"_id)());
  if (!truthy(batch)) return py::none();
  return batch;
}

// The precision name of an element type, as the table names it ("f32" -> "FP32").
py::str precision_name(py::handle element_type) {
  std::string name = py::str(element_type.attr("get_type_name"_id)());
  static const std::pair<const char*, const char*> names[] = {
      {"f32", "FP32"}, {"f16", "FP16"}, {"f64", "FP64"},     {"bf16", "BF16"}, {"i8", "I8"},
      {"i16", "I16"},  {"i32", "I32"},  {"i64", "I64"},      {"u8", "U8"},     {"u16", "U16"},
      {"u32", "U32"},  {"u64", "U64"},  {"boolean", "BOOL"}, {"u1", "BIN"}};
  for (const auto& [type, precision] : names)
    if (name == type) return py::str(precision);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return py::str(name);
}

py::list fetch_model_input_dtype(py::object self) {
  py::object table = mod_attr("format_map"_id);
  py::list types;
  for (py::handle input : self.attr("model"_id).attr("inputs"_id))
    types.append(table[precision_name(input.attr("get_element_type"_id)())]);
  return types;
}

// ---- benchmark --------------------------------------------------------------------------------------

py::object benchmark(py::object self, py::object batch_size, py::object input_dimensions,
                     py::object duration_sec, py::object repetitions, py::object warmup_calls,
                     py::object include_io, py::object dtype, py::kwargs kwargs) {
  // The network's own batch; a network whose batch axis is dynamic runs batches of one.
  if (batch_size.is_none() && truthy(self.attr("expected_input_shapes"_id))) {
    batch_size = self.attr("fetch_model_batch_size"_id)();
    if (batch_size.is_none()) batch_size = py::int_(1);
  }
  if (input_dimensions.is_none()) input_dimensions = self.attr("input_dims"_id);
  py::dict named = ostrel::keywords({{"batch_size", batch_size},
                                     {"input_dimensions", input_dimensions},
                                     {"repetitions", repetitions},
                                     {"duration_sec", duration_sec},
                                     {"warmup_calls", warmup_calls},
                                     {"include_io", include_io},
                                     {"dtype", dtype}});
  py::object base = ostrel::builtin("super")(mod_attr("OpenVinoInferencer"_id), self).attr("benchmark"_id);
  return ostrel::call_with(base, named, kwargs);
}

// ---- prediction -------------------------------------------------------------------------------------

// Checks the value of input `index` against its expected shape (a dynamic dimension, -1, takes any
// size) and feeds it, converted (converted_input; an array of dtype object to the input's element type, see
// settled_object_array), under that input's name (`name`, or when null the input's name in `names`).
void feed_checked(PyObject* self, PyObject* feed, PyObject* names, PyObject* shapes, Py_ssize_t index,
                  PyObject* name, PyObject* given) {
  py::object array = ostrel::converted_input(given);
  py::object key = ostrel::steal(PyLong_FromSsize_t(index));
  py::object expected = ostrel::steal(PyObject_GetItem(shapes, key.ptr()));
  py::object shape = ostrel::optional_attr(array.ptr(), "shape"_id);
  if (!shape) shape = py::tuple();  // a Python scalar has no shape: the runtime answers for it
  py::object own_name;
  if (name == nullptr) {
    own_name = ostrel::steal(PyObject_GetItem(names, key.ptr()));
    name = own_name.ptr();
  }
  if (!ostrel::shape_fits(shape.ptr(), expected.ptr())) {
    py::object want = ostrel::steal(PySequence_Tuple(expected.ptr()));
    py::object got = ostrel::steal(PySequence_Tuple(shape.ptr()));
    PyErr_Format(PyExc_AssertionError, "OpenVino's model expects input shape at index %zd: %S, received: %S.",
                 index, want.ptr(), got.ptr());
    throw py::error_already_set();
  }
  if (ostrel::is_object_array(array.ptr())) {
    py::object input = py::handle(self).attr("model"_id).attr("inputs"_id)[key];
    array = ostrel::settled_object_array(array, input.attr("get_element_type"_id)().attr("to_dtype"_id)(), name);
  }
  if (PyDict_SetItem(feed, name, array.ptr()) != 0) throw py::error_already_set();
}

// Feeds a mapping from input name to array (the mapping form of `x`, or the keyword inputs), each array
// checked against its input's shape; a name that is no input's is a KeyError naming the inputs.
void feed_by_name(PyObject* self, PyObject* x, PyObject* names, PyObject* shapes, PyObject* feed) {
  py::object items = ostrel::steal(PyMapping_Items(x));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.ptr(), i);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
      raise(PyExc_TypeError, "the items of a mapping of inputs must be (name, array) pairs");
    PyObject* name = PyTuple_GET_ITEM(item, 0);
    Py_ssize_t index = PySequence_Index(names, name);
    if (index < 0) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
      PyErr_Clear();
      PyErr_Format(PyExc_KeyError, "OpenVino's model has no input named %R; its inputs are %S.", name, names);
      throw py::error_already_set();
    }
    feed_checked(self, feed, names, shapes, index, name, PyTuple_GET_ITEM(item, 1));
  }
}

// The feed mapping of `x` (one array, a sequence of arrays in input order, or a mapping from input name
// to array), or with `x` null of the keyword inputs. Every shape is checked against the network's, and
// every value converted, before anything runs.
py::object feed_of(PyObject* self, PyObject* x, PyObject* keywords) {
  py::object names = ostrel::steal(PyObject_GetAttr(self, "input_names"_id.ptr()));
  py::object shapes = ostrel::steal(PyObject_GetAttr(self, "expected_input_shapes"_id.ptr()));
  py::object feed = ostrel::steal(PyDict_New());
  const ostrel::InputsForm form = x != nullptr ? ostrel::inputs_form(x) : ostrel::InputsForm::kMapping;
  if (form == ostrel::InputsForm::kMapping) {
    feed_by_name(self, x != nullptr ? x : keywords, names.ptr(), shapes.ptr(), feed.ptr());
  } else if (form == ostrel::InputsForm::kOne) {
    feed_checked(self, feed.ptr(), names.ptr(), shapes.ptr(), 0, nullptr, x);
  } else {
    py::tuple values = ostrel::inputs_in_order(x, form, names.ptr());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values.ptr()); ++i)
      feed_checked(self, feed.ptr(), names.ptr(), shapes.ptr(), i, nullptr, PyTuple_GET_ITEM(values.ptr(), i));
  }
  return feed;
}

// Refuses a feed that leaves an input out: the request would run that input on whatever its tensor
// last held, another call's data.
void refuse_missing_inputs(PyObject* self, PyObject* feed) {
  py::object names = ostrel::steal(PyObject_GetAttr(self, "input_names"_id.ptr()));
  Py_ssize_t count = PyObject_Length(names.ptr());
  if (count < 0) throw py::error_already_set();
  if (PyDict_GET_SIZE(feed) >= count) return;
  py::object given = ostrel::steal(PyDict_Keys(feed));
  ostrel::refuse_missing_inputs("OpenVino", names.ptr(), given.ptr());
}

// ---- renewal after a failed inference ----------------------------------------------------------------

// The runtime's CPU plugin can keep the shapes of an inference that failed part-way (a reshape fixed at
// batch 1 given batch 2): every later inference of that compiled model then fails as well. So a model
// whose inference failed (or was cut short by an interrupt, which may hide a failure) is marked as owing
// a renewal (`_failed_model` is that model) until `model` is replaced by a copy compiled from its export.
// A renewal cut short (Ctrl-C) or failed leaves the mark: the next call renews before it runs. All of it
// runs under the handle's lock, so no call ever runs on a failed model. A model imported from an export
// exports nothing the runtime can import again, so the copy is kept with the export it came from
// (`_model_export`, the pair of both) for its own failures. The copy is imported as any load compiles
// (compile_on_process_core): a Core the handle kept goes with the failed model.
constexpr const char* kRenewalFailed =
    "The OpenVINO model is being renewed after an earlier inference failed (a failed inference can leave "
    "the compiled model failing every later one), and the renewal failed; the next call tries again.";

constexpr const char* kNotRenewedAfterFork =
    "The OpenVINO model failed an inference before this process was forked and must be renewed first, "
    "which is not done in a child made by fork. Load the model in this process.";
constexpr const char* kNotRenewedInChild =
    "The OpenVINO model failed an inference in this process, a child made by fork, and a failed inference "
    "can leave the compiled model failing every later one; a model loaded before the fork is not renewed "
    "in a child. Load the model in this process.";

bool renewal_owed(PyObject* self, const py::object& model) {
  return py::getattr(self, "_failed_model"_id, py::none()).is(model);
}

void renew_compiled_model(PyObject* self, const py::object& model) {
  py::object held = py::getattr(self, "_model_export"_id, py::none());
  const bool kept = PyTuple_Check(held.ptr()) && PyTuple_GET_SIZE(held.ptr()) == 2 &&
                    PyTuple_GET_ITEM(held.ptr(), 0) == model.ptr();
  py::object exported =
      kept ? py::object(py::tuple(held)[1]) : model.attr("export_model"_id)().attr("getvalue"_id)();
  py::object copy = compile_on_process_core(
      self, [&](const py::object&) { return exported; },
      [](const py::object& core, const py::object& what) {
        const KeepSignalStack keep;
        return py::object(core.attr("import_model"_id)(what, "CPU"));
      });
  py::handle(self).attr("model"_id) = copy;
  py::handle(self).attr("_model_export"_id) = py::make_tuple(copy, exported);
  py::handle(self).attr("_failed_model"_id) = py::none();
}

// One inference of the present `model`, alone on it under the handle's lock (runtime/handle_lock.hpp),
// on the compiled model's own inference request: the arrays are read in place, the outputs copied out.
// A renewal owed is made first. A failed inference (the runtime raises every failure of its inference
// as RuntimeError; the other errors come from feeding the request and leave the model sound) renews the
// model before the lock is given back, and reports the call's own error.
py::object infer(PyObject* self, PyObject* feed) {
  const ostrel::HandleLock::Held held(self);
  py::object model = ostrel::steal(PyObject_GetAttr(self, "model"_id.ptr()));
  // Nothing renews a model in a child made by fork: a handle inherited owing a renewal is refused.
  const bool renewable = !ostrel::FrameworkGate::inherited(self);
  if (renewal_owed(self, model)) {
    if (!renewable) {
      const py::object failed_in = py::getattr(self, "_failed_in_process"_id, py::none());
      const bool here = failed_in.equal(py::int_(ostrel::FrameworkGate::forks()));
      raise(PyExc_RuntimeError, here ? kNotRenewedInChild : kNotRenewedAfterFork);
    }
    try {
      renew_compiled_model(self, model);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // an interrupt: the renewal stays owed
      ostrel::raise_from(py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(kRenewalFailed), e.value());
    }
    model = ostrel::steal(PyObject_GetAttr(self, "model"_id.ptr()));
  }
  PyObject* call_args[2] = {nullptr, feed};
  PyObject* result = PyObject_Vectorcall(model.ptr(), call_args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (result != nullptr) return py::reinterpret_steal<py::object>(result);
  py::error_already_set failure;
  const bool failed = failure.matches(PyExc_RuntimeError);
  if (!failed && failure.matches(PyExc_Exception)) throw failure;
  py::handle(self).attr("_failed_model"_id) = model;
  py::handle(self).attr("_failed_in_process"_id) = py::int_(ostrel::FrameworkGate::forks());
  if (failed && renewable) {
    try {
      renew_compiled_model(self, model);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // the renewal stays owed; the call's own error goes on
    }
  }
  // Its traceback holds the runtime's frames, and through them the model just replaced: the caller's
  // thread would release that model when it drops the error, a daemon thread maybe while the
  // interpreter exits (see bindings/errors.hpp). The model goes here, under the lock.
  ostrel::raise_without_traceback(failure);
}

// The name of an output: its tensor name, or for an output without one the name of the operation that
// produces it.
py::object output_name(py::handle output) {
  py::set names = output.attr("get_names"_id)();
  if (!names.empty()) return output.attr("get_any_name"_id)();
  py::object producer = output.attr("get_node"_id)();
  if (py::int_(producer.attr("get_input_size"_id)()).cast<int>() > 0)
    producer = producer.attr("input_value"_id)(0).attr("get_node"_id)();
  return producer.attr("get_friendly_name"_id)();
}

// predict(self, x=None, **kwargs): with `x`, a list of the output arrays in the network's order; with
// keyword inputs only, a dict from output name to array.
py::object predict(py::object self, py::object x, py::kwargs inputs) {
  if (x.is_none() && inputs.empty())
    raise(PyExc_TypeError,
          "predict() needs the model's inputs: an array, a list of arrays in input order, a mapping of input "
          "names to arrays, or keyword inputs; got None");
  py::object feed = feed_of(self.ptr(), x.is_none() ? nullptr : x.ptr(), inputs.ptr());
  refuse_missing_inputs(self.ptr(), feed.ptr());
  // Through the framework gate: the inference and the reading of its outputs, all the runtime's.
  const ostrel::FrameworkGate::Call call(ostrel::runtimes::openvino, self);
  py::object result = infer(self.ptr(), feed.ptr());
  if (!x.is_none()) {
    py::object values = ostrel::steal(PyObject_CallMethodNoArgs(result.ptr(), "values"_id.ptr()));
    return ostrel::steal(PySequence_List(values.ptr()));
  }
  py::dict named;
  for (auto [output, array] : py::dict(result.attr("to_dict"_id)())) named[output_name(output)] = array;
  return named;
}

// The runtime's table from a precision name to the NumPy element type.
py::dict precision_table() {
  py::object np = py::module_::import("numpy");
  py::dict table;
  const char* rows[][2] = {{"FP32", "float32"}, {"I32", "int32"},  {"FP16", "float16"}, {"I16", "int16"},
                           {"U16", "uint16"},   {"U32", "uint32"}, {"I8", "int8"},      {"U8", "uint8"},
                           {"BOOL", "uint8"},   {"BIN", "int8"},   {"I64", "int64"},    {"U64", "uint64"},
                           {"FP64", "float64"}};
  for (auto& row : rows) table[py::str(row[0])] = np.attr(row[1]);
  return table;
}

}  // namespace

MODTREE_MODULE("frameworks.openvino_inferencer", m) {
  mod_attr.bind(m);
  using modtree::import_from;
  for (const char* name : {"os", "shutil", "tempfile", "ctypes", "sys"})
    m.attr(name) = py::module_::import(name);
  for (const char* name : {"List", "Tuple", "Optional"}) m.attr(name) = import_from("typing", name);
  m.attr("np"_id) = py::module_::import("numpy");
  py::object openvino;
  try {
    openvino = py::module_::import("openvino");
  } catch (py::error_already_set& e) {
    // Without the runtime there is no back-end: the import fails, naming the extra that installs it.
    if (e.matches(PyExc_ImportError))
      e.value().attr("add_note"_id)("The OpenVINO back-end needs the runtime: pip install 'ostrel[openvino]'");
    throw;
  }
  m.attr("format_map"_id) = precision_table();

  py::object version = m.attr("sys"_id).attr("version_info"_id);
  std::string lib =
      "libpython" + ostrel::str(version.attr("major"_id)) + "." + ostrel::str(version.attr("minor"_id)) + "m.so";
  m.attr("_python_lib_name"_id) = py::str(lib);
  try {
    m.attr("ctypes"_id).attr("CDLL"_id)(m.attr("_python_lib_name"_id));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }

  m.attr("Core"_id) = openvino.attr("Core"_id);
  g_runtime_core_class = py::object(m.attr("Core"_id)).inc_ref();
  ostrel::runtimes::openvino.before_fork = &release_plugin_before_fork;
  m.attr("CompiledModel"_id) = openvino.attr("CompiledModel"_id);
  m.attr("get_openvino_version"_id) = openvino.attr("get_version"_id);
  m.attr("InferenceHardware"_id) = import_from("ostrel", "InferenceHardware");
  m.attr("ModelBenchmarks"_id) =
      import_from("ostrel.common.data_classes.inferencer_benchmark_result", "ModelBenchmarks");
  for (const char* name : {"ModelFrameworkRuntimeError", "ModelValueError", "FailedToLoadCheckpointError"})
    m.attr(name) = import_from("ostrel.common.exceptions", name);
  m.attr("BaseInferencer"_id) = import_from("ostrel.frameworks.base_inferencer", "BaseInferencer");
  m.attr("BENCHMARK_WARMUP_CALLS"_id) =
      import_from("ostrel.frameworks.base_inferencer", "BENCHMARK_WARMUP_CALLS");
  for (const char* name : {"OpenVinoCheckpointPointer", "OpenVinoCheckpointTypes",
                           "unzip_openvino_checkpoint_file", "unpickle_openvino_checkpoint_files"})
    m.attr(name) = import_from("ostrel.frameworks.engines.engine_utils.openvino_checkpoint", name);
  m.attr("FrameworkType"_id) = import_from("ostrel.common.enums.framework_type", "FrameworkType");

  py::none none;
  modtree::ClassBuilder cls(m, "OpenVinoInferencer");
  cls.base(m.attr("BaseInferencer"_id));
  cls.def("__init__", &init, py::arg("self"), py::arg("checkpoint_file"),
          py::arg("inference_hardware") = m.attr("InferenceHardware"_id).attr("CPU"_id),
          py::arg("input_dims") = none, py::arg("static_batch_size") = none,
          py::arg("logging_verbosity") = none);
  ostrel::def_load_model(cls, ostrel::runtimes::openvino, &load_model);
  cls.def("_assert_loaded_successfully", &assert_loaded_successfully, py::arg("self"));
  cls.def_static("deserialize_file_if_needed", &deserialize_file_if_needed, py::arg("checkpoint_file"));
  cls.def("_get_dimensions_from_graph", &dimensions_from_graph, py::arg("self"));
  cls.def("fetch_model_input_dimensions", &fetch_model_input_dimensions, py::arg("self"));
  cls.def("fetch_model_batch_size", &fetch_model_batch_size, py::arg("self"));
  cls.def("fetch_model_input_dtype", &fetch_model_input_dtype, py::arg("self"));
  cls.def("_declared_inputs", &declared_inputs, py::arg("self"));
  cls.def("load_engine",
          ostrel::FrameworkGate::gated(ostrel::runtimes::openvino, &load_engine,
                                       ostrel::FrameworkGate::Use::kLoad),
          py::arg("self"), py::arg("xml_path"));
  cls.def("benchmark", &benchmark, py::arg("self"), py::arg("batch_size") = none,
          py::arg("input_dimensions") = none, py::arg("duration_sec") = none, py::arg("repetitions") = none,
          py::arg("warmup_calls") = m.attr("BENCHMARK_WARMUP_CALLS"_id), py::arg("include_io") = true,
          py::arg("dtype") = none);
  ostrel::def_predict(cls, &predict, ostrel::BothInputKinds::kValueError);
  cls.def(
      "_dispose_all_resources",
      [](py::object self) {
        ostrel::delete_instance_resources(
            self, {"model", "_model_export", "_failed_model", "_failed_in_process", "_core"});
      },
      py::arg("self"));
  cls.def("_get_model_size", &model_size, py::arg("self"));
  cls.def_property("framework_type", [](py::object) { return mod_attr("FrameworkType"_id).attr("OPENVINO"_id); });
  cls.def_property("framework_version", [](py::object) { return mod_attr("get_openvino_version"_id)(); });
  cls.build();
}
