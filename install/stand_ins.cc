// Stand-ins that the installer stub links in place of parts of the static
// libraries it never uses. The stub travels inside every installer and is
// linked statically; each definition here comes before the libraries on the
// link line, so the library's own object that defines the same name, and
// everything that object would pull in, stays out of the stub. Only the
// stub links this file.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>

// std::terminate's handler, for an exception nobody catches (nothing in the
// installer catches one; the library throws std::bad_alloc when memory runs
// out). The library's own handler names the exception's type through its
// demangler, some 50 KB of the stub; this one says what() and ends the
// program the same way, by abort().
namespace __gnu_cxx {
void __verbose_terminate_handler() {
  const char* what = "an exception nobody caught";
  try {
    if (std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  fprintf(stderr, "installer: stopped: %s\n", what);
  abort();
}
}  // namespace __gnu_cxx
