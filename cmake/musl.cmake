# INSTALLER_MUSL: the installer stub compiled and linked against musl
# (Debian's musl-dev) in place of glibc, which takes most of the glibc
# stub's size in parts the stub never uses. Debian ships no C++ library
# built for musl, so the C++ headers and static libstdc++ of the system's
# g++ stand over musl's C headers: the stub uses of the C++ library only
# what needs no locale or stream, whose objects ask the C library for
# standard names and the few that musl_glue.cc defines. Only the stub is
# meant to be built in such a build directory (scripts/build-musl-stub).

set(MUSL_ROOT /usr/lib/x86_64-linux-musl CACHE PATH "musl's start files and libc.a")
set(MUSL_INCLUDE /usr/include/x86_64-linux-musl CACHE PATH "musl's C headers")
if(NOT EXISTS ${MUSL_ROOT}/libc.a OR NOT EXISTS ${MUSL_INCLUDE}/stdio.h)
  message(FATAL_ERROR "INSTALLER_MUSL: no musl under ${MUSL_ROOT} and ${MUSL_INCLUDE} "
                      "(Debian's musl-dev)")
endif()

# The kernel's headers (linux/, asm/, asm-generic/) and those of zstd, xxHash,
# libsodium and liburing do not depend on the C library; a directory of
# links to them stands behind musl's headers, so that nothing else of the
# system's include directory is seen.
set(MUSL_SYSTEM_HEADERS ${CMAKE_BINARY_DIR}/musl-system-headers)
file(MAKE_DIRECTORY ${MUSL_SYSTEM_HEADERS})
foreach(name linux asm-generic zstd.h zstd_errors.h zdict.h sodium.h sodium liburing.h liburing
             xxhash.h)
  file(CREATE_LINK /usr/include/${name} ${MUSL_SYSTEM_HEADERS}/${name} SYMBOLIC)
endforeach()
file(CREATE_LINK /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/asm ${MUSL_SYSTEM_HEADERS}/asm
     SYMBOLIC)

# The compiler's own C++ and builtin header directories, in its order; its
# fixed copies of the system's headers are glibc's and stay out.
set(MUSL_CXX_INCLUDES)
foreach(dir ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
  if(dir MATCHES "/c\\+\\+/" OR dir MATCHES "/gcc/.*/include$")
    list(APPEND MUSL_CXX_INCLUDES "SHELL:-isystem ${dir}")
  endif()
endforeach()
# libstdc++'s configuration header asks for glibc's version; the library
# was built against a glibc newer than any it tests for.
add_compile_options(-nostdinc ${MUSL_CXX_INCLUDES} "SHELL:-isystem ${MUSL_INCLUDE}"
                    "SHELL:-idirafter ${MUSL_SYSTEM_HEADERS}" "-D__GLIBC_PREREQ(major,minor)=1"
                    "SHELL:-include ${PROJECT_SOURCE_DIR}/platform/musl_compat.h")

function(musl_runtime_file name out)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} ${path} PARENT_SCOPE)
endfunction()
musl_runtime_file(crtbeginT.o MUSL_CRTBEGIN)
musl_runtime_file(crtend.o MUSL_CRTEND)
musl_runtime_file(libstdc++.a MUSL_LIBSTDCXX)
musl_runtime_file(libgcc.a MUSL_LIBGCC)
musl_runtime_file(libgcc_eh.a MUSL_LIBGCC_EH)

# A static program: musl's start files around the compiler's, the C++
# runtime and musl's libc.a in one group after everything else. musl gives
# a thread 128 KiB of stack unless the program's stack header asks for
# more; glibc gives 8 MiB, which the stub's threads were written against.
# The linker's defaults for x86-64 put the headers, the code and the
# read-only data each on pages of their own and end the relocated
# read-only data on a page boundary, which pads the file with up to a page
# at each seam: 5.5 KB of the stub. The read-only data then shares the
# code's pages (noseparate-code), and the relocated part is not set apart
# (norelro): musl's start of a static program never makes that part
# read-only, so setting it apart only pads.
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> -static -nostdlib \
-Wl,-z,stack-size=8388608 -Wl,-z,noseparate-code -Wl,-z,norelro \
${MUSL_ROOT}/crt1.o ${MUSL_ROOT}/crti.o ${MUSL_CRTBEGIN} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> \
-Wl,--start-group ${MUSL_LIBSTDCXX} ${MUSL_LIBGCC} ${MUSL_LIBGCC_EH} ${MUSL_ROOT}/libc.a \
-Wl,--end-group ${MUSL_CRTEND} ${MUSL_ROOT}/crtn.o")

# Debian's sources of the zstd and libsodium packages installed here
# (scripts/fetch-stub-sources). Debian's static libraries hold each source
# file's code in one section, so the stub takes all of an object for one of
# its functions: the whole of Ed25519 (signing, its tables, ristretto255)
# for the check of a signature, the dictionary and streaming decoders
# beside the one it uses. Where the sources are there, install/CMakeLists.txt
# compiles those objects from them as Debian does (-O2, its hardening
# flags, the libraries' own definitions), each function and datum in a
# section of its own, and puts them in front of the libraries on the
# stub's link line, so that the link leaves out what the stub never calls.
# Without them the stub takes Debian's objects as before.
set(MUSL_LIBRARY_SOURCES ${PROJECT_SOURCE_DIR}/build-sources CACHE PATH
    "Debian's sources of zstd and libsodium (scripts/fetch-stub-sources)")
set(MUSL_ZSTD_SOURCES ${MUSL_LIBRARY_SOURCES}/zstd/lib)
set(MUSL_SODIUM_SOURCES ${MUSL_LIBRARY_SOURCES}/libsodium/src/libsodium)
if(EXISTS ${MUSL_ZSTD_SOURCES}/decompress/zstd_decompress.c
   AND EXISTS ${MUSL_SODIUM_SOURCES}/crypto_core/ed25519/ref10/ed25519_ref10.c)
  set(MUSL_STUB_FROM_SOURCES ON)
  enable_language(C)
  message(STATUS "INSTALLER_MUSL: zstd's decoder and Ed25519 from ${MUSL_LIBRARY_SOURCES}")
else()
  set(MUSL_STUB_FROM_SOURCES OFF)
  message(STATUS "INSTALLER_MUSL: no sources in ${MUSL_LIBRARY_SOURCES}: "
                 "Debian's objects of zstd and libsodium (scripts/fetch-stub-sources)")
endif()
