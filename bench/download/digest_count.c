/* Counts the bytes that the agent itself hands to EVP_DigestUpdate, for
 * bench/download/end_to_end.py: preloaded into the agent, it passes every
 * call on to OpenSSL and adds up those made from the agent's own binary
 * (OpenSSL's calls on its own behalf, the TLS transcript for one, are left
 * out). At the agent's end it writes "<bytes> <calls>" to the file named by
 * VENTORELLE_DIGEST_COUNT; other programs that inherit it write nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef int (*update_fn)(EVP_MD_CTX *, const void *, size_t);

static unsigned long long agent_bytes;
static unsigned long long agent_calls;

int EVP_DigestUpdate(EVP_MD_CTX *ctx, const void *data, size_t count) {
    static update_fn real;
    if (real == NULL) {
        real = (update_fn)dlsym(RTLD_NEXT, "EVP_DigestUpdate");
    }
    Dl_info info;
    if (dladdr(__builtin_return_address(0), &info) != 0 && info.dli_fname != NULL &&
        strstr(info.dli_fname, "libssl") == NULL && strstr(info.dli_fname, "libcrypto") == NULL) {
        __atomic_fetch_add(&agent_bytes, count, __ATOMIC_RELAXED);
        __atomic_fetch_add(&agent_calls, 1, __ATOMIC_RELAXED);
    }
    return real(ctx, data, count);
}

__attribute__((destructor)) static void report(void) {
    const char *path = getenv("VENTORELLE_DIGEST_COUNT");
    if (path == NULL || strcmp(program_invocation_short_name, "Ventorelle") != 0) {
        return;
    }
    FILE *out = fopen(path, "w");
    if (out != NULL) {
        fprintf(out, "%llu %llu\n", agent_bytes, agent_calls);
        fclose(out);
    }
}
