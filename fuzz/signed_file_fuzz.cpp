// A file that carries its signature in a block at its end (update files), checked against the public key the
// updater trusts. The seeds are signed with the key below, so mutations reach the signature arithmetic with the
// content's digest intact.

#include <string>

#include "crypto/gost_sign.h"
#include "fuzz/fuzz_support.h"

namespace {

// The key the seeds are signed with.
const char public_key_file[] =
    "; Quelt (R) Public key file\n"
    "; Do not edit!\n"
    "09e805ac-2d0f-4fa0-a087-24c4eac3827b\n"
    "A0293C98D070F8D49C1362DFD2DE827D24CAC616B59A9033FCD04F35C71F6FBD\n"
    "ABD1E05B111DCFADD756664F1BDA4056D0E00FD0D984ABAF86BC3982D9D06BD6\n"
    "; ***EOF***\n";

gost_signature_t* trusted_key = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  trusted_key = new gost_signature_t;
  trusted_key->load_pub_buf(public_key_file, sizeof public_key_file - 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int verdict = trusted_key->check_file(data, size);
  fuzz_n::check(verdict >= gost_signature_t::file_valid && verdict <= gost_signature_t::file_signature_wrong,
                "check_file gave an unknown verdict");
  // A key with a table checks through it; both ways must agree.
  static gost_signature_t* tabled = [] {
    gost_signature_t* key = new gost_signature_t(trusted_key->x(), trusted_key->y());
    key->create_table();
    return key;
  }();
  if (verdict == gost_signature_t::file_valid || verdict == gost_signature_t::file_signature_wrong) {
    const int by_table = tabled->check_by_table(trusted_key->hash(), trusted_key->r(), trusted_key->s());
    fuzz_n::check((by_table == 0) == (verdict == gost_signature_t::file_valid),
                  "the table check disagrees with the plain check");
  }
  return 0;
}
