#pragma once

// libcurl, loaded the first time the program transfers or encodes something
// with it rather than with the program. It brings some thirty libraries of its
// own (Kerberos, LDAP, SSH, RTMP, GnuTLS, ...) whose loading, relocation and
// start-up code were a sixth of the program's start before its first window,
// and the first transfer happens on a report thread after that window.
// The library is loaded with its symbols kept to itself and stays loaded for
// the life of the process (transfers of other threads may still run at exit).
#include <string>

#include <curl/curl.h>

namespace CurlApi {

// The functions of libcurl the program calls, under their names without the
// "curl_" prefix. easy_setopt and easy_getinfo take exactly one value after the
// option, of the type libcurl documents for it.
struct Functions {
    CURL *(*easy_init)();
    CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
    CURLcode (*easy_perform)(CURL *);
    CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
    void (*easy_reset)(CURL *);
    void (*easy_cleanup)(CURL *);
    const char *(*easy_strerror)(CURLcode);
    char *(*easy_escape)(CURL *, const char *, int);
    char *(*easy_unescape)(CURL *, const char *, int, int *);
    void (*free)(void *);
    curl_slist *(*slist_append)(curl_slist *, const char *);
    void (*slist_free_all)(curl_slist *);
};

// libcurl's functions, the library loaded and globally initialised on the
// first call (any thread; concurrent first calls wait for one load). Null when
// it cannot be loaded or lacks a function: the failure is logged once and
// loadError() tells it.
const Functions *api();
std::string loadError();

} // namespace CurlApi
