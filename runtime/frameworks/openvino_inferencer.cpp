// The OpenVINO back-end: OpenVinoInferencer loads an OpenVINO model (a ".xml" with its ".bin", or a
// pickled or zipped checkpoint unpacked first) with the OpenVINO runtime's `Core`, compiles it for the
// CPU, reports its input names, shapes (-1 for a dynamic dimension) and element types, predicts with a
// shape check (a dynamic dimension takes any size) and benchmarks through the base benchmark.
//
// Predicts run on inference requests of the compiled model taken from a small pool, one request per
// concurrent call, so several threads may predict on one inferencer at once. A failed inference can leave
// the compiled model failing every later one: it is renewed, and no call runs on it meanwhile; calls
// that ran beside the failure are tried again on the renewed model (InferenceGate).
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
#include <condition_variable>
#include <memory>
#include <mutex>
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
#include "runtime/keyword_calls.hpp"
#include "runtime/load_errors.hpp"

namespace py = pybind11;
using namespace ostrel::literals;
using ostrel::raise;
using ostrel::truthy;

namespace {

constexpr const char* kFile = "ostrel/frameworks/openvino_inferencer.py";

ostrel::ModuleAttributes mod_attr;  // this module
py::handle g_runtime_core;          // the runtime's Core class

void log(py::handle self, int level, const std::string& message) {
  ostrel::log(self.attr("_logger"_id), level, message, kFile);
}

// ---- unpack folders ---------------------------------------------------------------------------------

// The unpack folder that holds `folder`: the entry of the temporary directory, named like the unpackers
// name their folders, on the way down to it. None when `folder` lies anywhere else.
py::object unpack_root_of(py::object folder) {
  py::object os_path = mod_attr("os"_id).attr("path"_id);
  py::object tmp = os_path.attr("realpath"_id)(mod_attr("tempfile"_id).attr("gettempdir"_id)());
  py::object real = os_path.attr("realpath"_id)(folder);
  py::list both;
  both.append(tmp);
  both.append(real);
  if (real.equal(tmp) || !os_path.attr("commonpath"_id)(both).equal(tmp)) return py::none();
  std::string rel = py::str(os_path.attr("relpath"_id)(real, tmp));
  std::string first = rel.substr(0, rel.find('/'));
  if (first.rfind("unpickle_", 0) != 0 && first.rfind("checkpoints_", 0) != 0) return py::none();
  return os_path.attr("join"_id)(tmp, py::str(first));
}

// True when `path` is `root` or lies inside it (both already real paths or resolved here).
bool inside(py::object path, py::object root) {
  py::object os_path = mod_attr("os"_id).attr("path"_id);
  py::object real = os_path.attr("realpath"_id)(path);
  py::list both;
  both.append(root);
  both.append(real);
  return real.equal(root) || os_path.attr("commonpath"_id)(both).equal(root);
}

// After a load, successful or not: removes the whole unpack folder of `xml_path` (nothing outside it:
// an XML elsewhere is named in a warning when the load succeeded, and left). A failure is logged; a
// loaded model stays.
void remove_unpack_folder(py::object self, py::object xml_path, bool loaded) {
  py::object folder = mod_attr("os"_id).attr("path"_id).attr("dirname"_id)(xml_path);
  py::object root = unpack_root_of(folder);
  if (root.is_none() || !inside(folder, root)) {
    if (loaded)
      log(self, ostrel::kWarning,
          "Not removing " + ostrel::str(folder) +
              ": it is not inside a folder made for unpacking the checkpoint.");
    return;
  }
  try {
    ostrel::remove_folder_to_the_end(root, [&] { mod_attr("shutil"_id).attr("rmtree"_id)(root); });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log(self, ostrel::kWarning,
        "Failed to remove the unpacked checkpoint folder " + ostrel::str(root) + ": " +
            ostrel::str(e.value()));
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

py::tuple input_shape(py::handle input) {
  py::list dims;
  for (py::handle d : input.attr("get_partial_shape"_id)())
    dims.append(truthy(d.attr("is_static"_id)) ? py::object(d.attr("get_length"_id)()) : py::object(py::int_(-1)));
  return py::tuple(dims);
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
    py::dict prefix;
    prefix["prefix"] = "openvino_links_";
    folder_ = ostrel::fs_encoded(mod_attr("tempfile"_id).attr("mkdtemp"_id)(**prefix));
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

// The runtime's Core for a load. The one made from the runtime's own class is kept for the process, made
// on first use: a new Core costs about a millisecond and starts without the CPU plugin's state of
// earlier compilations. A child made by fork gets its own, since the parent's thread pools do not cross
// the fork (the parent's is left alone there). A class put in the module's place is called for each load.
py::object runtime_core() {
  struct Kept {
    py::object core;
    pid_t owner = 0;
  };
  static Kept* kept = new Kept();  // process lifetime, like the runtime it holds
  py::object core_class = mod_attr("Core"_id);
  if (!core_class.is(g_runtime_core)) return core_class();
  if (kept->core && kept->owner == ::getpid()) return kept->core;
  py::object made = core_class();  // may let other threads run: the first one kept wins
  if (!kept->core || kept->owner != ::getpid()) {
    if (kept->core) kept->core.release();  // the parent's: not torn down in the child
    kept->core = made;
    kept->owner = ::getpid();
  }
  return kept->core;
}

py::object load_engine(py::object self, py::object xml_path) {
  py::object core = runtime_core();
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
  py::object network =
      core.attr("read_model"_id)(py::arg("model") = model_text, py::arg("weights") = weights_text);
  py::object compiled;
  {
    const KeepSignalStack keep;
    compiled = core.attr("compile_model"_id)(network, "CPU");
  }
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
      if (needed) remove_unpack_folder(self, xml_path, /*loaded=*/false);
      throw;
    }
    if (needed) remove_unpack_folder(self, xml_path, /*loaded=*/true);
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
  ostrel::init_base(mod_attr("OpenVinoInferencer"_id), self, checkpoint_file, inference_hardware, input_dims,
                    static_batch_size, logging_verbosity);
  log(self, ostrel::kDebug,
      "Loaded the model " + ostrel::str(checkpoint_file) +
          " successfully. Input shape: " + ostrel::str(self.attr("expected_input_shapes"_id)));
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

// ---- inference requests -----------------------------------------------------------------------------

// The compiled model's inference requests, shared by the predicts of one inferencer. A request runs one
// inference at a time, so each call takes a request of its own: a free one when there is one, a new one
// while fewer than `capacity` exist, else it waits (without the GIL) until another call gives one back.
// Single-threaded use thus keeps exactly one request. A thread that holds a request already (of any pool:
// a predict made from inside another's inference, by an input's conversion or a signal handler) never
// waits, since the requests it would wait for may be held by outer calls waiting on it: it gets a new
// request beyond `capacity`, let go when given back. The pool belongs to one compiled model; it also keeps
// that model's output names, the keys of a prediction by name.
class RequestPool {
 public:
  RequestPool(py::object compiled, std::size_t capacity, py::list output_names)
      : compiled_(std::move(compiled)), output_names_(std::move(output_names)), capacity_(capacity) {}

  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  PyObject* compiled() const { return compiled_.ptr(); }
  const py::list& output_names() const { return output_names_; }

  // A request for the caller's sole use (a new reference); give it back with release(). Call with the
  // GIL held.
  py::object acquire() {
    {
      std::unique_lock lock(mutex_);
      if (py::object request = pop_free()) return counted(std::move(request));
      if (created_ < capacity_ || requests_held_here() > 0) {
        ++created_;
        lock.unlock();
        try {
          return counted(compiled_.attr("create_infer_request"_id)());
        } catch (...) {
          lock.lock();
          --created_;
          lock.unlock();
          available_.notify_one();
          throw;
        }
      }
    }
    py::object request;
    {
      py::gil_scoped_release without_gil;
      std::unique_lock lock(mutex_);
      available_.wait(lock, [&] { return !free_.empty() || created_ < capacity_; });
      request = pop_free();
    }
    if (!request) return acquire();  // a failed creation left room for a new request
    return counted(std::move(request));
  }

  // Takes back a request given by acquire(); one beyond `capacity` is let go. Call with the GIL held.
  void release(py::object request) {
    --requests_held_here();
    {
      std::lock_guard lock(mutex_);
      if (created_ > capacity_) {
        --created_;
        return;  // `request` is dropped on return, once the lock is let go
      }
      free_.push_back(std::move(request));
    }
    available_.notify_one();
  }

 private:
  // The requests the calling thread holds, of every pool.
  static std::size_t& requests_held_here() {
    thread_local std::size_t count = 0;
    return count;
  }
  static py::object counted(py::object request) {
    ++requests_held_here();
    return request;
  }

  // Only moves the references: no count changes, so it runs without the GIL too.
  py::object pop_free() {
    if (free_.empty()) return py::object();
    py::object request = std::move(free_.back());
    free_.pop_back();
    return request;
  }

  py::object compiled_;
  py::list output_names_;
  std::size_t capacity_;
  std::size_t created_ = 0;
  std::vector<py::object> free_;  // moved, never copied, without the GIL; dropped with the GIL held
  std::mutex mutex_;
  std::condition_variable available_;
};

// Requests a pool may hold beyond the runtime's own optimum: enough for a few concurrent callers,
// few enough that their input and output tensors stay small beside the model.
constexpr std::size_t kConcurrentRequests = 4;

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

std::unique_ptr<RequestPool> make_pool(py::object compiled) {
  std::size_t capacity = kConcurrentRequests;
  try {
    capacity = std::max(capacity, py::int_(compiled.attr("get_property"_id)("OPTIMAL_NUMBER_OF_INFER_REQUESTS"))
                                      .cast<std::size_t>());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // a runtime without the property: the fixed size
  }
  py::list names;
  for (py::handle output : compiled.attr("outputs"_id)) names.append(output_name(output));
  return std::make_unique<RequestPool>(std::move(compiled), capacity, std::move(names));
}

constexpr const char* kPoolAttribute = "_infer_requests";

// The request pool of the instance's present `model` (the capsule that holds it), made on first use
// and made anew when `model` was replaced. Two threads may race to make it: each call still gets a
// request of its own, and holds the capsule for as long as it uses the pool.
py::capsule pool_of(py::handle self, py::handle compiled) {
  py::object held = py::getattr(self, kPoolAttribute, py::none());
  if (PyCapsule_CheckExact(held.ptr())) {
    auto capsule = py::reinterpret_borrow<py::capsule>(held);
    if (capsule.get_pointer<RequestPool>()->compiled() == compiled.ptr()) return capsule;
  }
  py::capsule made = ostrel::owned_capsule(make_pool(py::reinterpret_borrow<py::object>(compiled)));
  self.attr(kPoolAttribute) = made;
  return made;
}

// Gives a request back to its pool however the call ends.
class RequestLease {
 public:
  explicit RequestLease(RequestPool& pool) : pool_(pool), request_(pool.acquire()) {}
  RequestLease(const RequestLease&) = delete;
  RequestLease& operator=(const RequestLease&) = delete;
  ~RequestLease() { pool_.release(std::move(request_)); }
  const py::object& request() const { return request_; }

 private:
  RequestPool& pool_;
  py::object request_;
};

// ---- calls beside a failure --------------------------------------------------------------------------

// Keeps the predicts of one inferencer off a compiled model that has failed until it is renewed (see
// renew_compiled_model: a failed inference can leave the model failing every later one). Calls infer side
// by side. A call whose inference failed closes the gate to new calls, waits (without the GIL) until the
// calls in flight are over and then has the model to itself: it renews the model unless another call has
// renewed it since, and, when other calls ran beside its own, infers again on the renewed model with
// nothing beside it. The retry tells whose failure it was: a retry that fails again is the call's own
// failure (the model is renewed once more), one that answers was another call's. A call that ran with no
// other beside it from start to end ran on a sound model: its failure is its own, reported at once.
//
// A predict re-entered on a thread that holds the gate (from a signal handler, say) enters without
// waiting, since the gate could not open before the outer call is over. It may then run on a model that
// failed under the outer call and is not renewed yet: its failure renews the model without taking the
// gate and runs once more, as a call beside a failure does. A retry that fails after calls entered
// since it began (re-entered ones) may have been broken by them: it runs once more after the renewal.
//
// Every renewal, whichever call makes it, is owed from its start until one succeeds: a renewal cut short
// (Ctrl-C) leaves the failed model in place, and the next failure, the call's own or not, is then taken
// as one beside another's (the model is renewed and the call runs again).
class InferenceGate {
 public:
  // One call inside the gate, from enter() until leave() or until its failure takes the gate.
  struct Entry {
    std::uint64_t start = 0;  // the count of entries when it entered, itself included
    bool beside = false;      // whether other calls were in flight when it entered
    bool nested = false;      // entered on a thread that held the gate already
  };

  InferenceGate() = default;
  InferenceGate(const InferenceGate&) = delete;
  InferenceGate& operator=(const InferenceGate&) = delete;

  // Enters once the gate is open. Call with the GIL held.
  Entry enter() {
    Entry entry;
    held().reserve(held().size() + 1);  // nothing below throws once the counts change
    std::unique_lock lock(mutex_);
    entry.nested = held_here();
    while (!entry.nested && closed()) {
      lock.unlock();
      {
        py::gil_scoped_release without_gil;
        std::unique_lock wait(mutex_);
        changed_.wait(wait, [&] { return !closed(); });
      }
      lock.lock();  // the GIL is held again first: the mutex is never held while waiting for the GIL
    }
    entry.beside = active_ > 0;
    ++active_;
    entry.start = ++entries_;
    held().push_back(this);
    return entry;
  }

  // Leaves after a call that did not fail (or failed nested). Never throws.
  void leave() noexcept {
    bool last;
    {
      std::lock_guard lock(mutex_);
      last = --active_ == 0 && waiting_ > 0;
      forget_here();
    }
    if (last) changed_.notify_all();
  }

  // After the failed inference of `entry`: leaves, closes the gate to new calls, and returns once no
  // other call is in flight and the caller has the gate to itself. True when other calls ran beside
  // the failed one at any time from its entry on, or when a renewal is owed (one was cut short): the
  // failure may not be the call's own. Call with the GIL held; give the gate back with give_back().
  bool take_after_failure(const Entry& entry) {
    held().reserve(held().size() + 1);  // nothing below throws once the counts change
    bool beside;
    {
      std::lock_guard lock(mutex_);
      beside = entry.beside || entries_ != entry.start;
      --active_;
      ++waiting_;
      forget_here();
    }
    changed_.notify_all();
    {
      py::gil_scoped_release without_gil;
      std::unique_lock wait(mutex_);
      changed_.wait(wait, [&] { return active_ == 0 && !alone_; });
      alone_ = true;
      --waiting_;
      held().push_back(this);
      beside = beside || renewal_owed_;
    }
    return beside;
  }

  // A renewal of the model begins: owed until renewed() reports one made.
  void renewing() noexcept {
    std::lock_guard lock(mutex_);
    renewal_owed_ = true;
  }
  void renewed() noexcept {
    std::lock_guard lock(mutex_);
    renewal_owed_ = false;
  }

  // The count of entries so far, for entered_since().
  std::uint64_t entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  bool entered_since(std::uint64_t count) { return entries() != count; }

  // Opens the gate again after take_after_failure(). Never throws.
  void give_back() noexcept {
    {
      std::lock_guard lock(mutex_);
      alone_ = false;
      forget_here();
    }
    changed_.notify_all();
  }

 private:
  bool closed() const { return alone_ || waiting_ > 0; }

  // The gates the calling thread holds, the innermost last.
  static std::vector<const InferenceGate*>& held() {
    thread_local std::vector<const InferenceGate*> gates;
    return gates;
  }
  bool held_here() const {
    const auto& gates = held();
    return std::find(gates.begin(), gates.end(), this) != gates.end();
  }
  void forget_here() const noexcept {
    auto& gates = held();
    auto at = std::find(gates.rbegin(), gates.rend(), this);
    if (at != gates.rend()) gates.erase(std::next(at).base());
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t active_ = 0;     // calls inferring
  std::size_t waiting_ = 0;    // failed calls waiting for the gate to themselves
  bool alone_ = false;         // a failed call has the gate to itself
  bool renewal_owed_ = false;  // a renewal began and none has succeeded since
  std::uint64_t entries_ = 0;
};

// The gate of the instance, made on its first predict. The first predicts of two threads may both find
// none (a lookup that fails can let another thread run): the gate stored first, set only where the
// instance holds none, is the one both use.
py::capsule gate_of(PyObject* self) {
  py::object found = ostrel::optional_attr(self, "_inference_gate"_id);
  if (found && PyCapsule_CheckExact(found.ptr())) return py::reinterpret_borrow<py::capsule>(found);
  py::capsule made = ostrel::owned_capsule(std::make_unique<InferenceGate>());
  py::object attributes = ostrel::steal(PyObject_GenericGetDict(self, nullptr));
  PyObject* kept = PyDict_SetDefault(attributes.ptr(), "_inference_gate"_id.ptr(), made.ptr());  // borrowed
  if (kept == nullptr) throw py::error_already_set();
  if (PyCapsule_CheckExact(kept)) return py::reinterpret_borrow<py::capsule>(kept);
  py::handle(self).attr("_inference_gate"_id) = made;  // something else stood under the name
  return made;
}

// A call's place at the gate: entered on construction; left when the call is over, or, once its failure
// took the gate to itself, given back then.
class GatePlace {
 public:
  explicit GatePlace(InferenceGate& gate) : gate_(gate), entry_(gate.enter()) {}
  GatePlace(const GatePlace&) = delete;
  GatePlace& operator=(const GatePlace&) = delete;
  ~GatePlace() {
    if (alone_)
      gate_.give_back();
    else
      gate_.leave();
  }
  // After the call's failed inference: true when the failure may not be the call's own (see
  // InferenceGate); a call that is not nested then has the gate to itself until it is over.
  bool after_failure() {
    if (entry_.nested) return true;
    const bool beside = gate_.take_after_failure(entry_);
    alone_ = true;
    return beside;
  }
  InferenceGate& gate() { return gate_; }

 private:
  InferenceGate& gate_;
  InferenceGate::Entry entry_;
  bool alone_ = false;
};

// ---- prediction -------------------------------------------------------------------------------------

// Checks `array` against the expected shape of input `index` (a dynamic dimension, -1, takes any size)
// and feeds it under that input's name (`name`, or when null the input's name in `names`).
void feed_checked(PyObject* feed, PyObject* names, PyObject* shapes, Py_ssize_t index, PyObject* name,
                  PyObject* array) {
  py::object key = ostrel::steal(PyLong_FromSsize_t(index));
  py::object expected = ostrel::steal(PyObject_GetItem(shapes, key.ptr()));
  py::object shape = ostrel::optional_attr(array, "shape"_id);
  if (!shape) shape = py::tuple();  // a Python scalar has no shape: the runtime answers for it
  py::object own_name;
  if (name == nullptr) {
    own_name = ostrel::steal(PyObject_GetItem(names, key.ptr()));
    name = own_name.ptr();
  }
  if (!ostrel::shape_fits(shape.ptr(), expected.ptr())) {
    py::object want = ostrel::steal(PySequence_Tuple(expected.ptr()));
    py::object given = ostrel::steal(PySequence_Tuple(shape.ptr()));
    PyErr_Format(PyExc_AssertionError, "OpenVino's model expects input shape at index %zd: %S, received: %S.",
                 index, want.ptr(), given.ptr());
    throw py::error_already_set();
  }
  if (PyDict_SetItem(feed, name, array) != 0) throw py::error_already_set();
}

// Feeds a mapping from input name to array, each array checked against its input's shape.
void feed_by_name(PyObject* x, PyObject* names, PyObject* shapes, PyObject* feed) {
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
    feed_checked(feed, names, shapes, index, name, PyTuple_GET_ITEM(item, 1));
  }
}

// The feed mapping of `x`: one array, a sequence of arrays in input order, or a mapping from input name
// to array. Every shape is checked against the network's before anything runs.
py::object feed_from_x(PyObject* self, PyObject* x) {
  const ostrel::InputsForm form = ostrel::inputs_form(x);
  py::object names = ostrel::steal(PyObject_GetAttr(self, "input_names"_id.ptr()));
  py::object shapes = ostrel::steal(PyObject_GetAttr(self, "expected_input_shapes"_id.ptr()));
  py::object feed = ostrel::steal(PyDict_New());
  if (form == ostrel::InputsForm::kMapping) {
    feed_by_name(x, names.ptr(), shapes.ptr(), feed.ptr());
  } else if (form == ostrel::InputsForm::kOne) {
    feed_checked(feed.ptr(), names.ptr(), shapes.ptr(), 0, nullptr, x);
  } else {
    py::tuple values = ostrel::inputs_in_order(x, form, names.ptr());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values.ptr()); ++i)
      feed_checked(feed.ptr(), names.ptr(), shapes.ptr(), i, nullptr, PyTuple_GET_ITEM(values.ptr(), i));
  }
  return feed;
}

// Refuses a feed that leaves an input out: the request would run that input on whatever its tensor
// last held, another call's data.
void refuse_missing_inputs(PyObject* self, PyObject* feed) {
  py::object names = ostrel::steal(PyObject_GetAttr(self, "input_names"_id.ptr()));
  Py_ssize_t count = PyObject_Length(names.ptr());
  if (count < 0) throw py::error_already_set();
  if (PyDict_GET_SIZE(feed) >= count) return;  // a name that is no input's is the runtime's to refuse
  py::object given = ostrel::steal(PyDict_Keys(feed));
  ostrel::refuse_missing_inputs("OpenVino", names.ptr(), given.ptr());
}

// The runtime's CPU plugin can keep the shapes of an inference that failed part-way (a reshape fixed at
// batch 1 given batch 2): every later inference of that compiled model, on any of its requests, then
// fails as well. After a failed inference `model` is replaced by a copy compiled from its export, so the
// next call runs as it did before the failure (the pool follows the new model). A model imported from
// an export exports nothing the runtime can import again, so the copy is kept with the export it came
// from (`_model_export`, the pair of both) for its own failures. A copy that cannot be made leaves
// `model` as it was, and the renewal owed at `gate`. Nothing is done when `model` was renewed or replaced
// since the failed inference.
void renew_compiled_model(PyObject* self, const py::object& model, InferenceGate& gate) {
  try {
    if (!py::getattr(self, "model"_id, py::none()).is(model)) return;
    gate.renewing();
    py::object held = py::getattr(self, "_model_export"_id, py::none());
    const bool kept = PyTuple_Check(held.ptr()) && PyTuple_GET_ITEM(held.ptr(), 0) == model.ptr();
    py::object exported = kept ? py::object(py::tuple(held)[1]) : model.attr("export_model"_id)().attr("getvalue"_id)();
    py::object copy;
    {
      const KeepSignalStack keep;
      copy = runtime_core().attr("import_model"_id)(exported, "CPU");
    }
    if (py::getattr(self, "model"_id, py::none()).is(model)) {  // else renewed or replaced meanwhile
      py::handle(self).attr("model"_id) = copy;
      py::handle(self).attr("_model_export"_id) = py::make_tuple(copy, exported);
    }
    gate.renewed();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// One inference of the present `model` on a request of the caller's own; `pool` is set to the capsule of
// the pool used, and `model` to the model once its request is about to infer (left as it was when the
// call fails before).
py::object infer_once(PyObject* self, PyObject* feed, py::object& model, py::capsule& pool) {
  py::object present = ostrel::steal(PyObject_GetAttr(self, "model"_id.ptr()));
  pool = pool_of(self, present);
  RequestLease lease(*pool.get_pointer<RequestPool>());
  model = std::move(present);
  // infer(inputs, share_inputs=True): the arrays are read in place (as the compiled model's own call
  // does), the call holding them until the inference is over. Both go by position: a keyword call costs
  // a mapping per call.
  return lease.request().attr("infer"_id)(py::handle(feed), true);
}

// Whether `error`, raised by infer_once() once `model` was set, is a failed inference. The runtime raises
// every failure of its inference as RuntimeError; the other errors come from feeding the request (an input
// that does not convert, an input's own error) and leave the model sound.
bool failed_inference(py::error_already_set& error, const py::object& model) {
  return model && error.matches(PyExc_RuntimeError);
}

// One inference through the instance's gate: a failed inference renews the model it ran on; with other
// calls beside it, the call infers again (alone, unless nested) on the renewed model, and reports the
// error of that retry when it fails as well. A call refused before its inference is reported as it is.
py::object infer(PyObject* self, PyObject* feed, py::capsule& pool) {
  py::capsule gate = gate_of(self);
  GatePlace place(*gate.get_pointer<InferenceGate>());
  py::object model;
  try {
    return infer_once(self, feed, model, pool);
  } catch (py::error_already_set& failure) {
    if (!failed_inference(failure, model)) throw;
    const bool beside = place.after_failure();
    renew_compiled_model(self, model, place.gate());
    if (!beside) throw;
  }
  for (bool last = false;; last = true) {
    const std::uint64_t entries = place.gate().entries();
    model = py::object();
    try {
      return infer_once(self, feed, model, pool);
    } catch (py::error_already_set& again) {
      if (!failed_inference(again, model)) throw;
      renew_compiled_model(self, model, place.gate());
      if (last || !place.gate().entered_since(entries)) throw;
    }
  }
}

// predict(self, x=None, **kwargs): with `x`, a list of the output arrays in the network's order; with
// keyword inputs only, a dict from output name to array.
py::object predict(py::object self, py::object x, py::kwargs inputs) {
  if (x.is_none() && inputs.empty())
    raise(PyExc_TypeError,
          "predict() needs the model's inputs: an array, a list of arrays in input order, a mapping of input "
          "names to arrays, or keyword inputs; got None");
  py::object feed = x.is_none() ? py::object(inputs) : feed_from_x(self.ptr(), x.ptr());
  refuse_missing_inputs(self.ptr(), feed.ptr());
  py::capsule pool;
  py::object result = infer(self.ptr(), feed.ptr(), pool);
  py::object values = ostrel::steal(PyObject_CallMethodNoArgs(result.ptr(), "values"_id.ptr()));
  py::object arrays = ostrel::steal(PySequence_List(values.ptr()));
  if (!x.is_none()) return arrays;
  const py::list& names = pool.get_pointer<RequestPool>()->output_names();
  py::dict named;
  Py_ssize_t n = std::min<Py_ssize_t>(PyList_GET_SIZE(arrays.ptr()), static_cast<Py_ssize_t>(names.size()));
  for (Py_ssize_t i = 0; i < n; ++i) named[names[i]] = PyList_GET_ITEM(arrays.ptr(), i);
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
  g_runtime_core = py::object(m.attr("Core"_id)).inc_ref();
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
  cls.def("_load_model", &load_model, py::arg("self"));
  cls.def("_assert_loaded_successfully", &assert_loaded_successfully, py::arg("self"));
  cls.def_static("deserialize_file_if_needed", &deserialize_file_if_needed, py::arg("checkpoint_file"));
  cls.def("_get_dimensions_from_graph", &dimensions_from_graph, py::arg("self"));
  cls.def("fetch_model_input_dimensions", &fetch_model_input_dimensions, py::arg("self"));
  cls.def("fetch_model_batch_size", &fetch_model_batch_size, py::arg("self"));
  cls.def("fetch_model_input_dtype", &fetch_model_input_dtype, py::arg("self"));
  cls.def("_declared_inputs", &declared_inputs, py::arg("self"));
  cls.def("load_engine", &load_engine, py::arg("self"), py::arg("xml_path"));
  cls.def("benchmark", &benchmark, py::arg("self"), py::arg("batch_size") = none,
          py::arg("input_dimensions") = none, py::arg("duration_sec") = none, py::arg("repetitions") = none,
          py::arg("warmup_calls") = m.attr("BENCHMARK_WARMUP_CALLS"_id), py::arg("include_io") = true,
          py::arg("dtype") = none);
  ostrel::def_predict(cls, &predict, ostrel::BothInputKinds::kValueError);
  cls.def(
      "_dispose_all_resources",
      [](py::object self) {
        ostrel::delete_instance_resources(self, {"model", kPoolAttribute, "_model_export", "_inference_gate"});
      },
      py::arg("self"));
  cls.def("_get_model_size", &model_size, py::arg("self"));
  cls.def_property("framework_type", [](py::object) { return mod_attr("FrameworkType"_id).attr("OPENVINO"_id); });
  cls.def_property("framework_version", [](py::object) { return mod_attr("get_openvino_version"_id)(); });
  cls.build();
}
