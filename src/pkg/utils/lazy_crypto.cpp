// libcrypto is opened when first needed (hashing a file, an attachment's
// digest, an id), not with the program: loading it costs some 1.4 MB at
// every start. These stand in for the few functions we call.
#include <cstddef>

// Only OpenSSL's own declarations are made hidden here.
#pragma GCC visibility push(hidden)
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#pragma GCC visibility pop

#include "pkg/utils/lazy_library.h"

// Fixes the library name, so each line below gives only a function's signature and its arguments.
// Each becomes a C function of the same name as the OpenSSL one, so callers include the usual
// headers and call it as ever. The real address is looked up on the first call and kept in a
// static, whose initialization C++ makes thread-safe; later calls go straight through it.
#define TOLVAR_FORWARD(ret, name, params, args) TOLVAR_LAZY_FORWARD("libcrypto.so.3", ret, name, params, args)

// The parameter list and the argument list are each wrapped in parentheses, which keeps their
// commas from splitting the macro's arguments. Both must name the same parameters in the same
// order, because the second is pasted right after the real function's pointer: RAND_bytes(p, 16)
// becomes real(buf, num) with num 16. A missing library or function ends the program inside the
// first call that needs it, so callers never see that as a failed return value.
TOLVAR_FORWARD(int, RAND_bytes, (unsigned char* buf, int num), (buf, num))
TOLVAR_FORWARD(unsigned char*, SHA256, (const unsigned char* d, size_t n, unsigned char* md), (d, n, md))
TOLVAR_FORWARD(int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))
TOLVAR_FORWARD(const EVP_MD*, EVP_sha256, (void), ())
TOLVAR_FORWARD(EVP_MD*, EVP_MD_fetch, (OSSL_LIB_CTX * ctx, const char* algorithm, const char* properties),
               (ctx, algorithm, properties))
TOLVAR_FORWARD(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
TOLVAR_FORWARD(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
TOLVAR_FORWARD(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))
TOLVAR_FORWARD(int, EVP_DigestInit_ex2, (EVP_MD_CTX * ctx, const EVP_MD* type, const OSSL_PARAM params[]),
               (ctx, type, params))
TOLVAR_FORWARD(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))
TOLVAR_FORWARD(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s))
TOLVAR_FORWARD(const EVP_CIPHER*, EVP_aes_256_gcm, (void), ())
TOLVAR_FORWARD(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
TOLVAR_FORWARD(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * ctx), (ctx))
TOLVAR_FORWARD(int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * ctx, int type, int arg, void* ptr), (ctx, type, arg, ptr))
TOLVAR_FORWARD(int, EVP_EncryptInit_ex,
               (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                const unsigned char* iv),
               (ctx, cipher, impl, key, iv))
TOLVAR_FORWARD(int, EVP_EncryptUpdate,
               (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
               (ctx, out, outl, in, inl))
TOLVAR_FORWARD(int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl), (ctx, out, outl))
TOLVAR_FORWARD(int, EVP_DecryptInit_ex,
               (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                const unsigned char* iv),
               (ctx, cipher, impl, key, iv))
TOLVAR_FORWARD(int, EVP_DecryptUpdate,
               (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
               (ctx, out, outl, in, inl))
TOLVAR_FORWARD(int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* outm, int* outl), (ctx, outm, outl))
