// tests.unit_tests.test_inferencers.test_trt_inferencer: the TensorRT back-end through the shared checks,
// plus custom data types, output devices, a five-input engine, input verification, safe prediction,
// benchmark copy times and modes, profiling and the legend. Without a usable TensorRT the class is an
// empty TestCase.
#include "bindings/values.hpp"
#include "bindings/with_block.hpp"
#include "verification/conformance/check_support.hpp"

namespace py = pybind11;
using namespace ostrel::conformance;
using ostrel::truthy;

namespace {

// Key of the sample engine under the samples address; setUpClass passes it, with a local path
// named by kEngineName, to fetch_sample.
const char* const kEngineKey = "/conformance/zorvik_imagenet_resnet18_PEXA.RTX3070.pkl";
const char* const kEngineName = "zorvik_imagenet_resnet18_PEXA.RTX3070.pkl";
const char* const kDecoderKey = "/models_for_platform_testing/segmentation/trt/decoder_rtx3070_fp16_bs1.pkl";

// Builds the list-of-shapes form that input_dims takes, holding a single shape; one_shape(3, 224,
// 224) gives [(3, 224, 224)].
py::list one_shape(int a, int b, int c) {
  py::list dims;
  dims.append(py::make_tuple(a, b, c));
  return dims;
}

// Index 0 of a predict result, which is the model's first output.
py::object first(py::object outputs) { return outputs[py::int_(0)]; }

// A TRTInferencer on the sample engine as the class builds it, optionally with profiling.
py::object build_inferencer(const py::module_& m, py::object self, bool profiling) {
  // Builds a new inferencer on each call, where create_inferencer caches one. It reads
  // checkpoint_file, try_fetch_static_batch_size (passed as the static batch size) and input_dtype
  // from self, so setUpClass and setUp must have run first.
  return m.attr("TRTInferencer")(self.attr("checkpoint_file"),
                                 py::arg("static_batch_size") = self.attr("try_fetch_static_batch_size"),
                                 py::arg("device") = 0, py::arg("inference_dtype") = self.attr("input_dtype"),
                                 py::arg("profiling") = profiling);
}

// Runs one benchmark at the inferencer's own static batch size. The four copy-time keys must be in
// the record's dict either way. Their values must be set when include_io is true and None when it
// is false.
void copy_time_fields(const py::module_& m, py::object self, bool include_io) {
  py::object inferencer = self.attr("create_inferencer")();
  py::object record = inferencer.attr("benchmark")(inferencer.attr("static_batch_size"), py::arg("include_io") = include_io);
  const char* names[] = {"h_to_d_mean", "d_to_h_mean", "h_to_d_variance", "d_to_h_variance"};
  // All four keys are checked for presence before any value is read, so a missing key fails in
  // assertIn and not as a KeyError in the lookup below.
  for (const char* name : names) expect(self, "assertIn", name, record.attr("dict")());
  for (const char* name : names)
    expect(self, include_io ? "assertIsNotNone" : "assertIsNone", record.attr("dict")()[name]);
  (void)m;
}

// The class set-up, the per-test set-up and clean-up, and the shared inferencer.
void define_fixtures(CheckClass& cls, py::module_& m) {
  // The base class's setUpClass runs first, through super on TestTRTInferencer. Then the engine is
  // fetched and both checkpoint paths are stored on the class. The multi-input path is only named
  // here; test_trt_multi_inputs_inference fetches that file.
  cls.class_method("setUpClass", [m](py::object klass) {
    py::object base = py::module_::import("builtins").attr("super")(m.attr("TestTRTInferencer"), klass);
    base.attr("setUpClass")();
    make_sample_folder(klass);
    std::string path = sample_path(klass, kEngineName);
    fetch_sample(kEngineKey, path);
    klass.attr("checkpoint_file") = path;
    klass.attr("checkpoint_multi_inputs_file") = sample_path(klass, "trt_multi_input_model.pkl");
  });

  // AbstractInferencerTest.setUp runs before these attributes are set. The shared checks and
  // build_inferencer then read them: the TensorRT type, float32 inputs of shape (3, 224, 224), and
  // flags that ask for dimensions and batch size to be taken from the engine.
  cls.method("setUp", [m](py::object self) {
    m.attr("AbstractInferencerTest").attr("setUp")(self);
    self.attr("inferencer_type") = m.attr("TRTInferencer");
    self.attr("input_dtype") = m.attr("np").attr("float32");
    self.attr("input_dims") = one_shape(3, 224, 224);
    self.attr("try_fetch_input_dimensions") = true;
    self.attr("try_fetch_static_batch_size") = true;
    self.attr("forward_pass_supported") = true;
  });

  cls.method("tearDown", [m](py::object self) {
    m.attr("AbstractInferencerTest").attr("tearDown")(self);
    // Dropping the cached inferencer makes the next test build a new one. Collecting, clearing
    // gc.garbage and collecting again releases objects that were kept alive only through the
    // garbage list.
    if (py::hasattr(self, "_inferencer")) py::delattr(self, "_inferencer");
    py::object gc = m.attr("gc");
    gc.attr("collect")();
    gc.attr("garbage").attr("clear")();
    gc.attr("collect")();
  });

  cls.method_returning("create_inferencer", [m](py::object self) -> py::object {
    // Builds at most one inferencer per test, without profiling, and caches it as _inferencer
    // until tearDown deletes it.
    if (!py::hasattr(self, "_inferencer")) self.attr("_inferencer") = build_inferencer(m, self, false);
    return self.attr("_inferencer");
  });

}

// Construction, predictions and the checks of inputs.
void define_input_checks(CheckClass& cls, py::module_& m) {
  // Builds the inferencer directly, not through the class settings, to check that an explicit
  // int64 inference_dtype is kept as given.
  cls.method("test_initialize_with_custom_dtype", [m](py::object self) {
    py::object int64 = m.attr("np").attr("int64");
    py::object inferencer = m.attr("TRTInferencer")(self.attr("checkpoint_file"), py::arg("inference_dtype") = int64);
    expect(self, "assertEqual", inferencer.attr("inference_dtype"), int64);
  });

  cls.method("test_predict_with_torch_with_gpu_device_output_return_the_same_numpy_tensor", [m](py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    py::object x = inferencer.attr("_build_dummy_inputs")(self.attr("input_dims"));
    py::object predict = inferencer.attr("predict");
    py::object hw = m.attr("InferenceHardware");
    py::object f16 = m.attr("np").attr("float16");
    // The tolerance is 0.0, so the compared outputs must be equal once both are cast to float16.
    auto compare = [&](py::object a, py::object b, const char* what) { expect_allclose(self, a, b, 0.0, what); };
    // The same input is predicted with the output device given once as an enum and once as text;
    // both spellings must give equal CPU arrays.
    py::object cpu1 = first(predict(x, py::arg("output_device") = hw.attr("CPU")));
    py::object cpu2 = first(predict(x, "cpu"));
    compare(cpu1.attr("astype")(f16), cpu2.attr("astype")(f16), "the CPU output given by text");
    // The GPU results must be torch tensors. They are then predicted again and moved to host as
    // float16 arrays, so they can be compared with each other and with the CPU output.
    py::object gpu1 = first(predict(x, py::arg("output_device") = hw.attr("GPU")));
    py::object gpu2 = first(predict(x, "gpu"));
    expect(self, "assertIsInstance", gpu1, m.attr("torch").attr("Tensor"));
    expect(self, "assertIsInstance", gpu2, m.attr("torch").attr("Tensor"));
    auto host = [&](py::object t) { return t.attr("to")("cpu").attr("numpy")().attr("astype")(f16); };
    py::object gpu1_cpu = host(first(predict(x, py::arg("output_device") = hw.attr("GPU"))));
    py::object gpu2_cpu = host(first(predict(x, "gpu")));
    compare(gpu1_cpu, gpu2_cpu, "the GPU output given by text");
    compare(cpu1.attr("astype")(f16), gpu2_cpu, "the GPU output");
  });

  // The five input shapes of the decoder engine. The inferencer must report them back unchanged
  // through input_dims and through fetch_model_input_dimensions, with a model batch size of 1.
  cls.method("test_trt_multi_inputs_inference", [m](py::object self) {
    py::list dims;
    dims.append(py::make_tuple(243, 30, 40));
    dims.append(py::make_tuple(172, 60, 80));
    dims.append(py::make_tuple(102, 120, 160));
    dims.append(py::make_tuple(64, 240, 320));
    dims.append(py::make_tuple(153, 15, 20));
    std::string path = ostrel::str(self.attr("checkpoint_multi_inputs_file"));
    // The decoder engine is fetched here, into the path setUpClass chose, so only this check
    // downloads it.
    fetch_sample(kDecoderKey, path);
    py::object inferencer =
        m.attr("TRTInferencer")(py::arg("checkpoint_file") = path,
                                py::arg("inference_hardware") = m.attr("InferenceHardware").attr("GPU"),
                                py::arg("input_dims") = dims);
    expect(self, "assertEqual", inferencer.attr("input_dims"), dims);
    expect(self, "assertEqual", inferencer.attr("fetch_model_batch_size")(), 1);
    expect(self, "assertEqual", inferencer.attr("fetch_model_input_dimensions")(), dims);
    expect(self, "assertTrue", inferencer.attr("benchmark")(1));
  });

  // Dummy inputs are built as float64 while setUp made the inferencer expect float32, so
  // verify_inputs must raise DTypeError.
  cls.method("test_verify_inputs_dtype_mismatch", [m](py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    py::list dtype;
    dtype.append(m.attr("np").attr("float64"));
    py::object x = inferencer.attr("_build_dummy_inputs")(self.attr("input_dims"), py::arg("dtype") = dtype);
    expect_raises(self, m.attr("DTypeError"), [&] { inferencer.attr("verify_inputs")(x); });
  });

  cls.method("test_verify_inputs_max_batch_size", [m](py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    py::object x = inferencer.attr("_build_dummy_inputs")(self.attr("input_dims"));
    // The batch is one larger than max_batch_size; a maximum of 8, for example, gives a batch of
    // 9, which must raise MaxBatchSizeExceededError.
    x = inferencer.attr("_build_dummy_batch")(x, py::arg("batch_size") = py::object(inferencer.attr("max_batch_size")) + py::int_(1));
    expect_raises(self, m.attr("MaxBatchSizeExceededError"), [&] { inferencer.attr("verify_inputs")(x); });
  });

  cls.method("test_verify_inputs_shape_mismatch", [m](py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    // A height of 225 where the engine takes (3, 224, 224) must be rejected with
    // InvalidInputDimensions.
    py::object x = inferencer.attr("_build_dummy_inputs")(one_shape(3, 225, 224));
    expect_raises(self, m.attr("InvalidInputDimensions"), [&] { inferencer.attr("verify_inputs")(x); });
  });

  cls.method("test_safe_predict", [m](py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    // A correctly shaped input must predict without raising. The misshapen input must raise
    // InvalidInputDimensions from safe_predict too, not only from verify_inputs.
    inferencer.attr("safe_predict")(inferencer.attr("_build_dummy_inputs")(one_shape(3, 224, 224)));
    py::object x = inferencer.attr("_build_dummy_inputs")(one_shape(3, 225, 224));
    expect_raises(self, m.attr("InvalidInputDimensions"), [&] { inferencer.attr("safe_predict")(x); });
  });

}

// Benchmarks, profiling and the legend.
void define_benchmark_checks(CheckClass& cls, py::module_& m) {
  cls.method("test_predict_benchmark_contains_trt_specific_fields_with_include_io",
             [m](py::object self) mutable { copy_time_fields(m, self, true); });
  cls.method("test_predict_benchmark_contains_trt_specific_fields_without_include_io",
             [m](py::object self) mutable { copy_time_fields(m, self, false); });

  // The inner block builds a profiling inferencer directly, benchmarks it, builds its layer table
  // and prints the top 20 bottlenecks. Its reference is released at the closing brace, before the
  // same engine is loaded again.
  cls.method("test_create_inferencer_with_profiling", [m](py::object self) mutable {
    {
      py::object inferencer = build_inferencer(m, self, true);
      expect(self, "assertTrue", inferencer.attr("benchmark")(py::arg("batch_size") = 1));
      inferencer.attr("get_layers_profile_dataframe")();
      py::print(inferencer.attr("get_bottlenecks")(20));
    }
    py::object load = m.attr("ostrel").attr("load");
    // Loaded through ostrel.load with profiling on, the model must give a DataFrame and exactly 22
    // bottleneck rows. Each row has a string layer name and float ms and Percentage values.
    py::object model = load(py::arg("model_path") = self.attr("checkpoint_file"), py::arg("framework_type") = "trt",
                            py::arg("profiling") = true);
    expect(self, "assertTrue", model.attr("benchmark")(1));
    py::object bottlenecks = model.attr("get_bottlenecks")(22);
    expect(self, "assertIsInstance", model.attr("get_layers_profile_dataframe")(), m.attr("pd").attr("DataFrame"));
    expect(self, "assertEqual", py::len(bottlenecks), 22);
    py::object builtins = py::module_::import("builtins");
    expect(self, "assertIsInstance", bottlenecks["Layer Name"].attr("values")[py::int_(0)], builtins.attr("str"));
    expect(self, "assertIsInstance", bottlenecks["ms"].attr("values")[py::int_(0)], builtins.attr("float"));
    expect(self, "assertIsInstance", bottlenecks["Percentage"].attr("values")[py::int_(0)], builtins.attr("float"));
    model = load(py::arg("model_path") = self.attr("checkpoint_file"), py::arg("framework_type") = "trt",
                 py::arg("profiling") = false);
    // Without profiling, asking for the layer table must raise AssertionError.
    expect_raises(self, PyExc_AssertionError, [&] { model.attr("get_layers_profile_dataframe")(); });
  });

  cls.method("test_benchmark_method_single_context_async", [m](py::object self) {
    py::object nvtx;
    try {
      nvtx = py::module_::import("nvtx");
    } catch (py::error_already_set& e) {
      // Only ImportError skips the check by returning early with a message; any other import
      // failure propagates.
      if (!e.matches(PyExc_ImportError)) throw;
      py::print("nvtx is not installed - skipping test");
      return;
    }
    py::object inferencer = self.attr("create_inferencer")();
    py::object modes = m.attr("TRTBenchmarkMode");
    // Runs one benchmark at batch size 64 in the named mode, inside an nvtx annotate range so each
    // mode appears as its own range in a profiler trace. The record must be truthy.
    auto run = [&](const char* range, const char* mode) {
      py::object record;
      ostrel::with_block(nvtx.attr("annotate")(range), [&] {
        record = inferencer.attr("benchmark")(py::arg("batch_size") = 64, py::arg("benchmark_mode") = modes.attr(mode));
      });
      expect(self, "assertTrue", record);
      py::print(record);
      return record;
    };
    py::object synced = run("Benchmark Mode: SINGLE_CONTEXT_SYNCED", "SINGLE_CONTEXT_SYNCED");
    py::object async = run("Benchmark Mode: SINGLE_CONTEXT_ASYNC", "SINGLE_CONTEXT_ASYNC");
    // The async mode must reach at least 1.1 times the synced throughput; a synced 1000 samples/s,
    // for example, needs at least 1100 async.
    expect(self, "assertGreaterEqual", async.attr("throughput"), py::object(synced.attr("throughput")) * py::float_(1.1));
  });

  // Without profiling the legend must be non-empty and have no layers_dataframe entry; the next
  // check requires that entry once profiling is on.
  cls.method("test_get_model_legend", [](py::object self) {
    py::object legend = self.attr("create_inferencer")().attr("legend");
    expect(self, "assertTrue", legend);
    expect(self, "assertNotIn", "layers_dataframe", legend);
  });

  cls.method("test_get_model_legend_with_profiling", [m](py::object self) mutable {
    expect(self, "assertIn", "layers_dataframe", build_inferencer(m, self, true).attr("legend"));
  });
}

// Making the class a subclass of AbstractInferencerTest means the shared checks run on TensorRT
// alongside the ones defined here. Fixtures are defined first, then the checks, and build comes
// last.
void define_checks(py::module_& m) {
  CheckClass cls(m, "TestTRTInferencer");
  cls.base_of(m.attr("AbstractInferencerTest"));
  define_fixtures(cls, m);
  define_input_checks(cls, m);
  define_benchmark_checks(cls, m);
  cls.build();
}

}  // namespace

// Imports the names the checks read from the module, then defines the full class only when the
// TensorRT back-end imports and exposes TRTInferencer.
MODTREE_MODULE("unit_tests.test_inferencers.test_trt_inferencer", m) {
  m.attr("gc") = py::module_::import("gc");
  m.attr("Path") = modtree::import_from("pathlib", "Path");
  m.attr("TestCase") = modtree::import_from("unittest", "TestCase");
  m.attr("urlretrieve") = modtree::import_from("urllib.request", "urlretrieve");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("torch") = py::module_::import("torch");
  m.attr("ostrel") = py::module_::import("ostrel");
  m.attr("InferenceHardware") = modtree::import_from("ostrel", "InferenceHardware");
  m.attr("TRTBenchmarkMode") = modtree::import_from("ostrel", "TRTBenchmarkMode");
  for (const char* name : {"DTypeError", "MaxBatchSizeExceededError", "InvalidInputDimensions"})
    m.attr(name) = modtree::import_from("ostrel.common.exceptions", name);

  // `from ostrel.frameworks.trt_inferencer import TRTInferencer`, guarded: the back-end defines no
  // TRTInferencer where its engine runner cannot load.
  bool usable = false;
  try {
    py::module_ backend = py::module_::import("ostrel.frameworks.trt_inferencer");
    usable = py::hasattr(backend, "TRTInferencer");
    if (usable) m.attr("TRTInferencer") = backend.attr("TRTInferencer");
  } catch (py::error_already_set& e) {
    // An OSError or ImportError counts as "no usable back-end"; any other error propagates.
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ImportError)) throw;
  }
  if (!usable) {
    // An empty TestCase subclass under the same name keeps TestTRTInferencer defined, with nothing
    // to run.
    CheckClass(m, "TestTRTInferencer").base_of(m.attr("TestCase")).build();
    return;
  }
  // These are imported only after the back-end check passes.
  m.attr("BaseInferencer") = modtree::import_from("ostrel.frameworks.base_inferencer", "BaseInferencer");
  m.attr("AbstractInferencerTest") =
      modtree::import_from("tests.unit_tests.test_inferencers.test_abstract_inferencer", "AbstractInferencerTest");
  load_own_tests(m, {"TestTRTInferencer"});
  define_checks(m);
}
