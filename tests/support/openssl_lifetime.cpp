// Compiled into every test binary. The bridge's connection threads are detached and outlive
// main, as in the program; OpenSSL's own teardown at exit would delete the keys under which
// each thread's state is freed, so a thread ending after it left its state behind, and
// LeakSanitizer reported it. The program itself ends with _Exit and runs no teardown.
#include <openssl/crypto.h>

namespace {

// Before main, so before any other use of OpenSSL in the process: the first one decides.
const bool noTeardown = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace
