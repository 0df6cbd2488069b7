// tests.unit_tests.test_inferencers.test_onnx_inferencer: the ONNX Runtime back-end through the shared
// checks, plus construction with caller session options, a five-input model and per-layer profiling.
#include "bindings/names.hpp"
#include "bindings/values.hpp"
#include "verification/conformance/check_support.hpp"

namespace py = pybind11;
using namespace ostrel::conformance;
using ostrel::truthy;

namespace {

// Registers the ONNX Runtime check class: the shared framework checks from framework_class, plus
// checks for caller session options, a five-input model, YOLOv5 detection and per-layer profiling.
// import_names must run first, because the checks and the spec's lambdas read pandas, torch, the
// COCO helpers and the download helper from the module m. setUpClass sets both model paths on the
// class and fetches both samples before any check runs, and the multi-input path holds the decoder
// model. Every check is added to cls before cls.build() is called.
py::list decoder_dims() {
  py::list dims;
  dims.append(py::make_tuple(243, 30, 40));
  dims.append(py::make_tuple(172, 60, 80));
  dims.append(py::make_tuple(102, 120, 160));
  dims.append(py::make_tuple(64, 240, 320));
  dims.append(py::make_tuple(153, 15, 20));
  return dims;
}

// Sample key of the decoder model, the five-input model. setUpClass and
// test_onnx_multi_inputs_inference both fetch it into checkpoint_multi_inputs_file.
const char* const kDecoderKey = "/models_for_platform_testing/segmentation_models/onnx/decoder.onnx";

// The first value of each column of a layer table has the expected type.
void expect_layer_table_types(py::handle self, py::handle table) {
  // Python's own str and float are looked up in builtins, so assertIsInstance compares against the
  // Python types rather than C++ ones.
  py::object builtins = py::module_::import("builtins");
  expect(self, "assertIsInstance", table["Layer Name"].attr("values")[py::int_(0)], builtins.attr("str"));
  expect(self, "assertIsInstance", table["ms"].attr("values")[py::int_(0)], builtins.attr("float"));
  expect(self, "assertIsInstance", table["Percentage"].attr("values")[py::int_(0)], builtins.attr("float"));
}

// The photographs of the detection check, by their known labels.
const char* const kPhotos[][2] = {
    {"cat", "/conformance/photos/cat.jpg"},
    {"person,potted plant", "/conformance/photos/person.jpg"},
    {"dog", "/conformance/photos/dog.jpg"},
};

// Runs the detection check on each photograph in kPhotos: download, pre-process at 320 with batch
// size 1, predict, suppress overlapping boxes, draw, and compare the drawn labels with the known
// ones.
void detect(py::module_& m, py::object self, py::object inference_hardware) {
  const int inference_image_size = 320;
  py::object model = self.attr("_load_detection_model")(inference_hardware);
  py::object uuid4 = m.attr("uuid4");
  for (const auto& photo : kPhotos) {
    py::set known_labels;
    // Splits the known labels on commas, so "person,potted plant" becomes the set {"person",
    // "potted plant"}.
    for (auto label : py::str(photo[0]).attr("split")(",")) known_labels.add(label);
    // Takes the first eight characters of a fresh uuid4 string, so each download gets its own
    // 13-character prefix, "test-" plus those eight.
    std::string prefix = "test-" + ostrel::str(uuid4()).substr(0, 8);
    py::object path = m.attr("download_temporary_test_file")(samples_base_url() + photo[1], prefix,
                                                             py::arg("dir") = self.attr("sample_folder").attr("name"));
    py::object loaded_image = m.attr("sample_loader")(path);
    py::object model_input = m.attr("pre_process_image")(loaded_image, py::arg("model_image_size") = inference_image_size,
                                                         py::arg("batch_size") = 1);
    // Holds exactly one output, the single predict call, so the loop below runs once per
    // photograph.
    py::list all_outputs;
    all_outputs.append(model.attr("predict")(model_input));
    for (auto outputs : all_outputs) {
      // Only the last element of the model outputs goes to non_max_suppression, after conversion
      // to a torch tensor.
      py::object model_output = outputs[py::int_(-1)];
      py::object predictions = m.attr("non_max_suppression")(m.attr("torch").attr("from_numpy")(model_output));
      py::object detections = predictions[py::int_(0)];
      // The first entry of the predictions is None when no box is kept. The check then fails with
      // the photograph's path instead of drawing.
      if (detections.is_none()) fail(self, std::string("the detector kept no box on the photograph ") + photo[1]);
      py::tuple drawn = m.attr("plot_images")(model_input, detections, py::arg("paths") = py::none(),
                                              py::arg("fname") = "output_image.jpg",
                                              py::arg("names") = m.attr("COCO_DETECTION_CLASSES_DICT"),
                                              py::arg("max_size") = 1200, py::arg("max_subplots") = 16);
      // The second element of plot_images' result holds the label names drawn on the image.
      py::object labels = drawn[1];
      py::print("All labels:", labels);
      // Every drawn label must be one of the photograph's known labels. Extra known labels that
      // were never drawn do not fail the check.
      for (auto label : labels)
        expect(self, "assertIn", label, known_labels,
               std::string("label found on the photograph of \"") + photo[0] + "\"");
    }
  }
}

// test_detection_yolov5(self, inference_hardware="cpu"): a plain function, as the loader expects of a check.
py::object check_function_with_hardware(py::module_& m) {
  // The compiled def below looks up _check in this dict, so the C++ detect function is reached
  // through that name.
  py::dict scope;
  scope["_check"] = py::cpp_function([m](py::object self, py::object hardware) mutable { detect(m, self, hardware); },
                                     py::arg("self"), py::arg("inference_hardware"));
  // Compiles a real Python function whose inference_hardware defaults to "cpu", so a call with
  // self alone runs detect on the CPU.
  ostrel::builtin("exec")(ostrel::builtin("compile")(
                              "def test_detection_yolov5(self, inference_hardware=\"cpu\"):\n"
                              "    return _check(self, inference_hardware)\n",
                              py::str(m.attr("__name__")), "exec"),
                          scope);
  py::object fn = scope["test_detection_yolov5"];
  // The qualified name and module are set so the function reports as a TestOnnxInferencer method
  // in this module.
  fn.attr("__qualname__") = "TestOnnxInferencer.test_detection_yolov5";
  fn.attr("__module__") = m.attr("__name__");
  return fn;
}

// The names the checks look up in their module.
void import_names(py::module_& m) {
  m.attr("pd") = py::module_::import("pandas");
  m.attr("torch") = py::module_::import("torch");
  m.attr("uuid4") = modtree::import_from("uuid", "uuid4");
  m.attr("ostrel") = py::module_::import("ostrel");
  m.attr("GPU_PRESENT") = modtree::import_from("ostrel", "GPU_PRESENT");
  for (const char* name :
       {"sample_loader", "pre_process_image", "non_max_suppression", "plot_images", "COCO_DETECTION_CLASSES_DICT"})
    m.attr(name) = modtree::import_from("tests.test_utils.coco_utils", name);
  m.attr("download_temporary_test_file") =
      modtree::import_from("tests.test_utils.downloads_helpers", "download_temporary_test_file");
}

// The checks of this back-end beyond the shared ones.
void define_onnx_checks(CheckClass& cls, py::module_& m) {
  // The class attributes are set before the downloads, so both paths exist even if a fetch raises.
  cls.class_method("setUpClass", [](py::object klass) {
    make_sample_folder(klass);
    std::string single = sample_path(klass, "return_model_input.onnx");
    std::string multi = sample_path(klass, "multi_input.onnx");
    klass.attr("checkpoint_file") = single;
    klass.attr("checkpoint_multi_inputs_file") = multi;
    fetch_sample("/return_model_input.onnx", single);
    fetch_sample(kDecoderKey, multi);
  });

  cls.method("test_initialize_with_session_options", [m](py::object self) {
    py::object ort = py::module_::import("onnxruntime");
    py::object options = ort.attr("SessionOptions")();
    // Three inter-op threads, checked again after construction and a one-second benchmark to show
    // the caller's options object still reads 3.
    options.attr("inter_op_num_threads") = 3;
    py::object inferencer = m.attr("OnnxInferencer")(py::arg("checkpoint_file") = self.attr("checkpoint_multi_inputs_file"),
                                                     py::arg("inference_hardware") = "cpu",
                                                     py::arg("session_options") = options);
    expect(self, "assertTrue", inferencer.attr("benchmark")(1, py::arg("duration_sec") = 1));
    expect(self, "assertEqual", options.attr("inter_op_num_threads"), 3);
  });

  cls.method("test_onnx_multi_inputs_inference", [m](py::object self) {
    // One input shape tuple per input of the five-input decoder model. The inferencer must report
    // the same list back.
    py::list dims = decoder_dims();
    std::string path = ostrel::str(self.attr("checkpoint_multi_inputs_file"));
    // Fetches the decoder model into the path again before constructing the inferencer from it.
    fetch_sample(kDecoderKey, path);
    py::object inferencer =
        m.attr("OnnxInferencer")(py::arg("checkpoint_file") = path,
                                 py::arg("inference_hardware") = m.attr("InferenceHardware").attr("CPU"),
                                 py::arg("input_dims") = dims);
    expect(self, "assertEqual", inferencer.attr("input_dims"), dims);
    expect(self, "assertTrue", inferencer.attr("benchmark")(1));
  });

  cls.def(
      "_load_detection_model",
      [m](py::object self, py::object inference_hardware) {
        // Each call downloads yolov5m.onnx into the sample folder under the "test-detection-"
        // prefix and wraps it in a new OnnxInferencer, so no model is shared between calls.
        py::object path = m.attr("download_temporary_test_file")(
            py::arg("file_url") = samples_base_url() + "/yolov5m.onnx", py::arg("temp_file_prefix") = "test-detection-",
            py::arg("dir") = self.attr("sample_folder").attr("name"));
        return m.attr("OnnxInferencer")(py::arg("checkpoint_file") = path,
                                        py::arg("inference_hardware") = inference_hardware);
      },
      py::arg("self"), py::arg("inference_hardware"), "A new detection model on the given hardware.");

  // Attached as a plain attribute rather than through cls.method, so the compiled function with
  // its "cpu" default is what the class holds.
  cls.attr("test_detection_yolov5",
           check_function_with_hardware(m));

  cls.method("test_create_inferencer_with_profiling", [m](py::object self) {
    py::object path = self.attr("checkpoint_multi_inputs_file");
    py::object load = m.attr("ostrel").attr("load");
    // Loaded with profiling off. Asking this model for its layer table must then raise
    // AssertionError.
    py::object model = load(py::arg("model_path") = path, py::arg("framework_type") = "onnx", py::arg("profiling") = false);
    expect_raises(self, PyExc_AssertionError, [&] { model.attr("get_layers_profile_dataframe")(); });

    // Built directly with profiling on. The layer table and the top 20 bottlenecks only have to
    // come back without raising.
    py::object inferencer =
        m.attr("OnnxInferencer")(path, py::arg("static_batch_size") = self.attr("try_fetch_static_batch_size"),
                                 py::arg("inference_hardware") = "cpu", py::arg("profiling") = true);
    inferencer.attr("get_layers_profile_dataframe")();
    py::print(inferencer.attr("get_bottlenecks")(20));

    model = load(py::arg("model_path") = path, py::arg("framework_type") = "onnx",
                 py::arg("inference_hardware") = "cpu", py::arg("profiling") = true);
    py::object bottlenecks = model.attr("get_bottlenecks")(22);
    py::object table = model.attr("get_layers_profile_dataframe")();
    expect(self, "assertIsInstance", table, m.attr("pd").attr("DataFrame"));
    // get_bottlenecks(22) must return a table of exactly 22 rows, whose first row is then checked
    // column by column.
    expect(self, "assertEqual", py::len(bottlenecks), 22);
    expect_layer_table_types(self, bottlenecks);

    // The GPU pass runs only when GPU_PRESENT is truthy, and asks for 123 bottleneck rows.
    if (truthy(m.attr("GPU_PRESENT"))) {
      model = load(py::arg("model_path") = path, py::arg("framework_type") = "onnx",
                   py::arg("inference_hardware") = "gpu", py::arg("profiling") = true);
      bottlenecks = model.attr("get_bottlenecks")(123);
      py::print(bottlenecks);
      expect(self, "assertIsInstance", model.attr("get_layers_profile_dataframe")(), m.attr("pd").attr("DataFrame"));
      expect(self, "assertEqual", py::len(bottlenecks), 123);
    }
  });
}

}  // namespace

MODTREE_MODULE("unit_tests.test_inferencers.test_onnx_inferencer", m) {
  import_names(m);
  // The setup lambda sets the shared checks' inputs: one (3, 224, 224) float32 input, with predict
  // keyword arguments naming it "output". The factory lambda builds a CPU inferencer with those
  // dims.
  FrameworkChecks spec{"TestOnnxInferencer",
                       "ostrel.frameworks.onnx_inferencer",
                       "OnnxInferencer",
                       "/return_model_input.onnx",
                       "return_model_input.onnx",
                       [](py::object self, py::module_& mod) {
                         self.attr("input_dtype") = mod.attr("np").attr("float32");
                         py::list dims;
                         dims.append(py::make_tuple(3, 224, 224));
                         self.attr("input_dims") = dims;
                         self.attr("test_keyword_arguments_inputs_for_inference") = true;
                         py::dict named;
                         // Maps the keyword "output" to the array that ones_for_first_input builds
                         // from the first shape and the float32 dtype.
                         named["output"] = ones_for_first_input(dims, self.attr("input_dtype"));
                         self.attr("predict_keyword_arguments") = named;
                       },
                       [](py::object self, py::module_& mod) -> py::object {
                         py::object inferencer = mod.attr("OnnxInferencer")(
                             py::arg("checkpoint_file") = self.attr("checkpoint_file"),
                             py::arg("inference_hardware") = mod.attr("InferenceHardware").attr("CPU"),
                             py::arg("input_dims") = self.attr("input_dims"));
                         // Both metadata attributes must be truthy right after construction, or
                         // the factory fails before returning the inferencer.
                         expect(self, "assertTrue", inferencer.attr("inputs_metadata"));
                         expect(self, "assertTrue", inferencer.attr("outputs_metadata"));
                         return inferencer;
                       }};
  CheckClass cls = framework_class(m, spec);

  define_onnx_checks(cls, m);
  cls.build();
}
