// tests.unit_tests.test_inferencers.test_openvino_inferencer and ...test_coreml_inferencer.
#include "bindings/values.hpp"
#include "verification/conformance/check_support.hpp"

namespace py = pybind11;
using namespace ostrel::conformance;

// Registers two check modules, one for OpenVINO and one for Core ML. Each builds the shared
// framework checks through framework_class from a spec, adds its own checks, and then calls
// cls.build(). The OpenVINO module brings in ostrel, FrameworkType and OstrelError for checks that
// load a pickled model with and without a GPU request. When that module runs as the main program,
// it runs only TestOpenVinoInferencer. The Core ML spec has an empty local name and no factory,
// and its own setUpClass fetches the mlmodel into the sample folder.
MODTREE_MODULE("unit_tests.test_inferencers.test_openvino_inferencer", m) {
  m.attr("unittest") = py::module_::import("unittest");
  m.attr("ostrel") = py::module_::import("ostrel");
  m.attr("FrameworkType") = modtree::import_from("ostrel", "FrameworkType");
  m.attr("OstrelError") = modtree::import_from("ostrel.common.exceptions", "OstrelError");
  CheckClass cls = framework_class(
      m, {"TestOpenVinoInferencer", "ostrel.frameworks.openvino_inferencer", "OpenVinoInferencer",
          "/resnet50_batchsize_1_mac_i5_openvino.pkl", "openvino_model_mac_batchsize_1.pkl",
          [](py::object self, py::module_& mod) {
            self.attr("input_dtype") = mod.attr("np").attr("float32");
            py::list dims;
            dims.append(py::make_tuple(3, 224, 224));
            self.attr("input_dims") = dims;
            // Input dimensions are fetched from the model, and the static batch size is fixed at
            // 1.
            self.attr("try_fetch_input_dimensions") = true;
            self.attr("static_batch_size") = 1;
            self.attr("test_keyword_arguments_inputs_for_inference") = true;
            py::dict named;
            named["input"] = ones_for_first_input(dims, self.attr("input_dtype"));
            self.attr("predict_keyword_arguments") = named;
          },
          [](py::object self, py::module_& mod) -> py::object {
            // Only the checkpoint is passed, so hardware and dims are left to OpenVinoInferencer's
            // defaults.
            return mod.attr("OpenVinoInferencer")(py::arg("checkpoint_file") = self.attr("checkpoint_file"));
          }});

  cls.method("test_openvino_implicit_benchmark_with_only_batch_size_provided", [](py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    // Benchmarks with batch_size as its only argument, which is 1 from the setup lambda.
    expect(self, "assertTrue", inferencer.attr("benchmark")(py::arg("batch_size") = self.attr("static_batch_size")));
  });

  cls.method("test_that_we_error_out_when_trying_to_load_openvino_model_to_gpu", [m](py::object self) {
    // Asking for GPU hardware with the OPENVINO framework type must raise OstrelError.
    expect_raises(self, m.attr("OstrelError"), [&] {
      m.attr("ostrel").attr("load")(py::arg("model_path") = self.attr("checkpoint_file"),
                                    py::arg("framework_type") = m.attr("FrameworkType").attr("OPENVINO"),
                                    py::arg("inference_hardware") = m.attr("InferenceHardware").attr("GPU"));
    });
  });

  cls.method("test_that_we_can_load_openvino_model_when_gpu_is_present", [m](py::object self) {
    // The same load without a hardware argument must succeed, and a benchmark with batch size 1
    // must return something other than None.
    py::object model = m.attr("ostrel").attr("load")(py::arg("model_path") = self.attr("checkpoint_file"),
                                                     py::arg("framework_type") = m.attr("FrameworkType").attr("OPENVINO"));
    expect(self, "assertIsNotNone", model);
    expect(self, "assertIsNotNone", model.attr("benchmark")(py::arg("batch_size") = self.attr("static_batch_size")));
  });
  cls.build();

  // As a program: this module's own check class only.
  if (modtree::running_as_main(m))
    m.attr("unittest").attr("main")(py::arg("module") = m, py::arg("defaultTest") = "TestOpenVinoInferencer");
}

MODTREE_MODULE("unit_tests.test_inferencers.test_coreml_inferencer", m) {
  // OutputType comes from the shared abstract-inferencer checks, so DICT below is the same value
  // those checks compare against.
  m.attr("OutputType") = modtree::import_from("tests.unit_tests.test_inferencers.test_abstract_inferencer", "OutputType");
  CheckClass cls = framework_class(
      m, {"TestCoreMLInferencer", "ostrel.frameworks.coreml_inferencer", "CoreMLInferencer",
          "/mobilenet_v2_bs1_fp32.mlmodel", "", [](py::object self, py::module_& mod) {
            self.attr("input_dtype") = mod.attr("np").attr("float32");
            py::list dims;
            dims.append(py::make_tuple(3, 224, 224));
            self.attr("input_dims") = dims;
            // Both batch sizes are fixed at 1 and both try_fetch flags are false. Output is
            // expected as DICT.
            self.attr("default_batch_size") = 1;
            self.attr("static_batch_size") = 1;
            self.attr("try_fetch_input_dimensions") = false;
            self.attr("try_fetch_static_batch_size") = false;
            self.attr("output_type") = mod.attr("OutputType").attr("DICT");
          }, {}});
  // Replaces the shared setUpClass: it creates the sample folder, aliases tmpdir to that same
  // folder object, and fetches the mlmodel there as checkpoint_file.
  cls.class_method("setUpClass", [](py::object klass) {
    make_sample_folder(klass);
    klass.attr("tmpdir") = klass.attr("sample_folder");
    std::string path = sample_path(klass, "mobilenet_v2_bs1_fp32.mlmodel");
    klass.attr("checkpoint_file") = path;
    fetch_sample("/mobilenet_v2_bs1_fp32.mlmodel", path);
  });
  cls.build();
}
