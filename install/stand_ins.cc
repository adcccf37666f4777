// Stand-ins that the installer stub links in place of parts of its static
// libraries that would bring in far more than the stub uses of them. The
// stub travels inside every installer, is linked statically and must stay
// under 1 MiB; each definition here comes before the libraries on the link
// line, so the library's own object that defines the same name, and all
// that object would pull in, stays out; were that object pulled in for
// another name, the link would fail on the name defined twice. The stub
// links this file, and so does every in-process test, so that the tests
// decode with the objects the stub ships (install/CMakeLists.txt);
// tests/stub_decoder_test.cc checks that the stub takes nothing of the
// library that these stand in for.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <liburing.h>
#include <zstd.h>
#include <zstd_errors.h>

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

// The zstd library's decoders of its formats 0.5 to 0.7, which its frame
// decoder calls for a frame with one of their magic numbers: some 90 KB of
// the stub. The installer's decoder (archive/unpack.cc) hands the library
// nothing but frames of the current format, whose head it checks before the
// library sees a byte, so none of these is ever called. Should one be, it
// refuses: no context (which the library reports as short memory), an
// unknown frame, and no frame size.
namespace {
constexpr size_t REFUSED = (size_t)-ZSTD_error_prefix_unknown;  // as the library returns errors
}

#define LEGACY_STAND_INS(V)                                                                     \
  void* ZSTD##V##_createDCtx(void) { return nullptr; }                                          \
  size_t ZSTD##V##_freeDCtx(void*) { return 0; }                                                \
  size_t ZSTD##V##_decompress_usingDict(void*, void*, size_t, const void*, size_t, const void*, \
                                        size_t) {                                               \
    return REFUSED;                                                                             \
  }                                                                                             \
  size_t ZSTD##V##_getFrameParams(void*, const void*, size_t) { return REFUSED; }               \
  void ZSTD##V##_findFrameSizeInfoLegacy(const void*, size_t, size_t* compressed_size,          \
                                         unsigned long long* unpacked_bound) {                  \
    *compressed_size = REFUSED;                                                                 \
    *unpacked_bound = ZSTD_CONTENTSIZE_ERROR;                                                   \
  }                                                                                             \
  void* ZBUFF##V##_createDCtx(void) { return nullptr; }                                         \
  size_t ZBUFF##V##_freeDCtx(void*) { return 0; }                                               \
  size_t ZBUFF##V##_decompressInitDictionary(void*, const void*, size_t) { return REFUSED; }    \
  size_t ZBUFF##V##_decompressContinue(void*, void*, size_t*, const void*, size_t*) {           \
    return REFUSED;                                                                             \
  }

extern "C" {
LEGACY_STAND_INS(v05)
LEGACY_STAND_INS(v06)
LEGACY_STAND_INS(v07)
}

// liburing's set-up, which the batch syncs take their ring from, calls into
// its registration object for two things the installer never asks for: a
// probe of the operations the kernel has, and giving back a ring handle
// registered with the kernel (never registered here). That object is some
// 3.5 KB of the stub. These answer as a kernel without those calls would.
extern "C" {
int io_uring_register_probe(struct io_uring*, struct io_uring_probe*, unsigned) { return -EINVAL; }
int io_uring_unregister_ring_fd(struct io_uring*) { return -EINVAL; }
}
