// libcurl is opened with the first request, not with the program: with its
// own dependencies (GnuTLS, LDAP, RTMP, SSH, ...) it would add some 3.5 MB
// to every start. These stand in for the few functions we call.
#include <stdio.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdarg>

// Only curl's own declarations are made hidden here.
#define CURL_DISABLE_TYPECHECK
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

#include "pkg/utils/lazy_library.h"

namespace {
constexpr const char* kCurl = "libcurl.so.4";
}  // namespace

#define TOLVAR_FORWARD(ret, name, params, args) TOLVAR_LAZY_FORWARD(kCurl, ret, name, params, args)

// Every option and info value we pass is one word (a long, a pointer or a
// curl_off_t), so the one variadic argument is passed on as such.
#define TOLVAR_FORWARD_ONE_WORD(name, Key)                                                                     \
  extern "C" CURLcode name(CURL* curl, Key key, ...) {                                                         \
    static auto* real = reinterpret_cast<CURLcode (*)(CURL*, Key, ...)>(tolvar::lazy::Symbol(kCurl, #name));   \
    va_list ap;                                                                                                \
    va_start(ap, key);                                                                                         \
    void* word = va_arg(ap, void*);                                                                            \
    va_end(ap);                                                                                                \
    return real(curl, key, word);                                                                              \
  }

TOLVAR_FORWARD_ONE_WORD(curl_easy_setopt, CURLoption)
TOLVAR_FORWARD_ONE_WORD(curl_easy_getinfo, CURLINFO)

TOLVAR_FORWARD(CURLcode, curl_global_init, (long flags), (flags))
TOLVAR_FORWARD(CURL*, curl_easy_init, (void), ())
TOLVAR_FORWARD(void, curl_easy_cleanup, (CURL * curl), (curl))
TOLVAR_FORWARD(void, curl_easy_reset, (CURL * curl), (curl))
TOLVAR_FORWARD(CURLcode, curl_easy_pause, (CURL * curl, int bitmask), (curl, bitmask))
TOLVAR_FORWARD(const char*, curl_easy_strerror, (CURLcode code), (code))
TOLVAR_FORWARD(struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* text), (list, text))
TOLVAR_FORWARD(void, curl_slist_free_all, (struct curl_slist * list), (list))
TOLVAR_FORWARD(void, curl_free, (void* p), (p))
TOLVAR_FORWARD(CURLU*, curl_url, (void), ())
TOLVAR_FORWARD(void, curl_url_cleanup, (CURLU * url), (url))
TOLVAR_FORWARD(CURLUcode, curl_url_get, (CURLU * url, CURLUPart what, char** part, unsigned int flags),
               (url, what, part, flags))
TOLVAR_FORWARD(CURLUcode, curl_url_set, (CURLU * url, CURLUPart what, const char* part, unsigned int flags),
               (url, what, part, flags))
TOLVAR_FORWARD(CURLM*, curl_multi_init, (void), ())
TOLVAR_FORWARD(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))
TOLVAR_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy), (multi, easy))
TOLVAR_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy), (multi, easy))
TOLVAR_FORWARD(CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running))
TOLVAR_FORWARD(CURLMcode, curl_multi_poll,
               (CURLM * multi, struct curl_waitfd* extra, unsigned int count, int timeout_ms, int* numfds),
               (multi, extra, count, timeout_ms, numfds))
TOLVAR_FORWARD(CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi))
TOLVAR_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* left), (multi, left))
