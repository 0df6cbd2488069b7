/*
 * Runs a body inside the current check's assertRaises context, and fetches a sample by joining the
 * base address and key before handing off to conformance.fetch_url.
 */
#include "verification/e2e_tests/e2e_support.hpp"
#include "bindings/values.hpp"
#include "bindings/with_block.hpp"

namespace ostrel::e2e {

py::object expect_raises(py::handle self, py::handle cls, const std::function<void()>& body) {
  py::object context = self.attr("assertRaises")(cls);
  ostrel::with_block(context, body);
  return context;
}

void fetch(const std::string& base, const std::string& key, const std::string& dest) {
  conformance::fetch_url(base + key, key, dest);
}

}  // namespace ostrel::e2e
