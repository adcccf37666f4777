// Stand-ins for two functions of libsodium that the installer stub never
// calls, which would bring nearly all of the library into it: the stub
// uses BLAKE2b and the check of Ed25519 signatures (archive/signature.cc),
// which need no set-up and no random numbers, and never calls
// sodium_init(). The library's BLAKE2b object names randombytes_buf (for
// making keys), whose object names sodium_misuse, whose object holds
// sodium_init() and with it every implementation of every primitive the
// library picks at run time: 99 KB more of the stub, which would then
// weigh more than a whole feature of it. Each definition here
// comes before the library on the link line, so those objects stay out;
// were one of them pulled in for another name, the link would fail on the
// name defined twice. Only the stub links this file (install/CMakeLists.txt).
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" {

// The library calls this on a use against its rules, and ends the program.
void sodium_misuse(void) {
  fputs("installer: stopped: the cryptographic library was misused\n", stderr);
  abort();
}

// Random numbers: only for making keys, which the installer never does.
void randombytes_buf(void* const, const size_t) { sodium_misuse(); }
}
