// The package root of `tests`: it defines nothing of its own but the translation of native failures
// and the gate of this shared object (its calls in flight at fork and at the interpreter's exit, as in
// `ostrel`); every module of the package is served from it on its first import.
#include "bindings/errors.hpp"
#include "modtree/modtree.hpp"
#include "process/gate.hpp"

MODTREE_PACKAGE("", m) {
  (void)m;
  ostrel::register_native_errors();
  ostrel::FrameworkGate::install({});  // the package's own work only: it makes no framework calls
}
MODTREE_ROOT(tests)
