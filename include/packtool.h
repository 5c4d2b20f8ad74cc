/* packtool: packs and expands files in packtool's format (a 4-byte size
   header and one zstd frame of the filtered bytes), from C or C++.

   Every function returns a status: the programs' exit statuses, named below,
   plus PACKTOOL_DST_TOO_SMALL. No function prints, exits the process,
   installs a signal handler or throws; a failed call releases everything it
   took but what its context keeps for the next call (see Contexts below).

   Threads: calls from several threads at once are safe and run at the same
   time, each on an engine of its own (see Contexts below). Stack: a call
   runs the engine on the calling thread's stack and needs 1 MiB of it left;
   a thread with less gets PACKTOOL_NO_MEMORY instead of a crash.

   Files: the file functions map both files, write OUTPUT under a temporary
   name beside it, flush it and rename it into place, exactly as the
   programs do (see packtool(1) for what each status leaves). They install
   no handler: a process killed during the call may leave the hidden
   temporary file behind, and a file that another process truncates while
   it is mapped raises SIGBUS in the caller, as any mapped file does. */
#ifndef PACKTOOL_H
#define PACKTOOL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(PACKTOOL_SHARED_BUILD)
#define PACKTOOL_API __declspec(dllexport)
#elif defined(_WIN32) && !defined(PACKTOOL_STATIC)
#define PACKTOOL_API __declspec(dllimport)
#elif defined(__GNUC__)
#define PACKTOOL_API __attribute__((visibility("default")))
#else
#define PACKTOOL_API
#endif

enum {
  PACKTOOL_OK = 0,             /* done */
  PACKTOOL_NO_MEMORY = 1,      /* memory, or the stack the engine needs, cannot be had */
  PACKTOOL_NO_INPUT = 2,       /* the input file cannot be opened */
  PACKTOOL_NO_OUTPUT = 3,      /* the output file cannot be created or put in place */
  PACKTOOL_MAPPING_FAILED = 4, /* a file could not be mapped, or its storage reserved */
  PACKTOOL_TOO_LARGE = 5,      /* the input is 4 GiB or more, or its packed stream would be */
  PACKTOOL_DAMAGED = 6,        /* the packed data is damaged, or not packtool's */
  PACKTOOL_SAME_FILE = 7,      /* input and output name the same file */
  PACKTOOL_INPUT_CHANGED = 8,  /* a mapped file became unreadable (the programs only) */
  PACKTOOL_DST_TOO_SMALL = 9   /* the destination buffer cannot hold the result */
};

/* The original's size as the header of src claims it: to be trusted only
   once packtool_expand has succeeded. PACKTOOL_DAMAGED without a header. */
PACKTOOL_API int packtool_expanded_size(const void* src, size_t srcSize, uint64_t* size);

/* Expands src into dst. Reads only [src, src + srcSize) and writes only
   [dst, dst + dstCapacity), whatever the bytes; a stream whose header claims
   more than dstCapacity fails with PACKTOOL_DST_TOO_SMALL before writing.
   *written is the original's size on success. */
PACKTOOL_API int packtool_expand(void* dst, size_t dstCapacity, const void* src, size_t srcSize, size_t* written);

/* A dstCapacity for packtool_pack that always suffices for srcSize bytes. */
PACKTOOL_API size_t packtool_pack_bound(size_t srcSize);

/* Packs src at the zstd level given (1 is the programs' default, 0 zstd's
   own default) into dst; *written is the packed size. The same library
   version and level give the same bytes on every platform. */
PACKTOOL_API int packtool_pack(void* dst, size_t dstCapacity, const void* src, size_t srcSize, int level,
                               size_t* written);

/* Expands the packed file input into output, as `unpacktool d` does. */
PACKTOOL_API int packtool_expand_file(const char* input, const char* output);

/* Packs the file input into output at level, as `packtool c` does. */
PACKTOOL_API int packtool_pack_file(const char* input, const char* output, int level);

/* A fixed English phrase for status; "unknown status" for any other value. */
PACKTOOL_API const char* packtool_status_text(int status);

/* ---- Contexts ------------------------------------------------------------

   A context holds one engine: the expand chain and, from the first pack
   call on, the pack chain (the stages, their coroutine save areas and
   64 KiB transfer buffers: 0.31 MB for a context that has not run), the
   zstd compression and decompression contexts, and every block the table
   passes and zstd took. It keeps them all between calls: a call resets the
   zstd context it uses (the same frame, none of zstd's set-up) and takes its
   blocks from those the context's earlier calls gave back. So the first call
   at a size pays the set-up and every later one at that size or below pays
   none. What is kept grows to the largest call seen; packtool_ctx_size says
   how much that is, and only packtool_ctx_free gives it back (zstd itself
   may shrink a context it finds oversized for many calls in a row).

   Memory a context holds after packing n bytes at a level: zstd's
   compression context for that level with window, hash and chain logs of
   W, W and W + 2 (W the smallest log >= 15 with 2^W >= n; what
   ZSTD_estimateCCtxSize_usingCCtxParams gives for them), two table blocks
   of n bytes, and about 1.5 MB besides. Measured: at level 1, 1.7 MB after
   1 KiB, 2.3 MB after 64 KiB, 9.7 MB after 1 MiB, 62 MB after 8 MiB; at
   level 3, 26 MB after 1 MiB and 196 MB after 8 MiB; at level 19, 27 MB
   after 1 MiB. After expanding n bytes: one table block of n bytes, zstd's
   window or the frame decoded whole (up to a few times n), and about 1.1 MB
   besides: 1.1 MB after 1 KiB, 2.4 MB after 1 MiB, 9.7 MB after 8 MiB
   packed at level 1.

   One context serves one call at a time: calls on one context must not
   overlap, on one thread or several; a context may move from thread to
   thread between calls. Calls on different contexts run at the same time,
   and no call takes a lock another waits on. The simple functions
   (packtool_pack, packtool_expand and the two file functions) each use the
   calling thread's own context, made at the thread's first call and freed
   when the thread ends, so that calls on different threads never wait for
   each other. The results are the same bytes whichever context, fresh or
   used, makes them. */

typedef struct packtool_ctx packtool_ctx;

/* A new context holding nothing yet; NULL when no memory is left for it. */
PACKTOOL_API packtool_ctx* packtool_ctx_create(void);

/* Frees ctx and everything it holds; NULL is allowed and does nothing. */
PACKTOOL_API void packtool_ctx_free(packtool_ctx* ctx);

/* Bytes ctx holds now: itself, its chains and every kept block, zstd's
   contexts included. 0 for NULL. */
PACKTOOL_API size_t packtool_ctx_size(const packtool_ctx* ctx);

/* packtool_pack, packtool_expand and the two file functions on ctx: the same
   results and statuses. A NULL ctx (a packtool_ctx_create that failed) gives
   PACKTOOL_NO_MEMORY. */
PACKTOOL_API int packtool_pack_ctx(packtool_ctx* ctx, void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                                   int level, size_t* written);
PACKTOOL_API int packtool_expand_ctx(packtool_ctx* ctx, void* dst, size_t dstCapacity, const void* src,
                                     size_t srcSize, size_t* written);
PACKTOOL_API int packtool_pack_file_ctx(packtool_ctx* ctx, const char* input, const char* output, int level);
PACKTOOL_API int packtool_expand_file_ctx(packtool_ctx* ctx, const char* input, const char* output);

#ifdef __cplusplus
}
#endif

#endif /* PACKTOOL_H */
