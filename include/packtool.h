/* packtool: packs and expands files in packtool's format (a 4-byte size
   header and one zstd frame of the filtered bytes), from C or C++.

   Every function returns a status: the programs' exit statuses, named below,
   plus PACKTOOL_DST_TOO_SMALL and PACKTOOL_BAD_ARGUMENT; but for
   packtool_pack_bound, packtool_status_text, the version queries and
   packtool_ctx_create, _free and _size, which return their value. No function prints, exits the process,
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
   it is mapped raises SIGBUS in the caller, as any mapped file does. A
   file-size limit (RLIMIT_FSIZE, `ulimit -f`) is asked before a file
   grows: a call that would pass it fails with PACKTOOL_MAPPING_FAILED and
   leaves nothing, and SIGXFSZ never reaches the caller. No other limit
   raises a signal a call could avoid: a stack below what the engine needs
   gives PACKTOOL_NO_MEMORY before the engine runs, address-space and
   descriptor limits make a step fail with its status, and a file's storage
   is reserved before it is written through its mapping, so a full disk or a
   quota gives PACKTOOL_MAPPING_FAILED, not SIGBUS. (A CPU-time limit's
   SIGXCPU comes when the time is spent, whatever the call.)

   Arguments: every pointer must point at what its comment says, except a
   buffer pointer whose size is 0, which may be NULL. A NULL where a pointer
   is needed gives PACKTOOL_BAD_ARGUMENT and touches nothing; nothing else
   is checked (a pointer that is not NULL is taken to be valid for its size).
   A NULL context, what a failed packtool_ctx_create gives, is the one
   exception: it gives PACKTOOL_NO_MEMORY, once the other arguments pass.
   Whatever a call returns, every output argument below is set as its
   function's comment says; "dst holds" states what the bytes of a
   destination buffer are afterwards.

   Paths: the file functions' char* paths are UTF-8 on Windows, whatever
   the process's code page (invalid UTF-8 names no file: PACKTOOL_NO_INPUT
   or PACKTOOL_NO_OUTPUT), and long paths need no "\\?\" prefix; the
   wchar_t* variants take UTF-16. Elsewhere a path is bytes, as open() takes
   it.

   Memory: beside the caller's buffers, packing n bytes on a new context
   takes about 2n for the table passes and zstd's tables for the window
   2^W, W the smallest number >= 15 with 2^W >= n: about 6 x 2^W at levels
   2 and below and 5 to 12, about 22 x 2^W at levels 3, 4 and 13 to 22
   (zstd 1.5). Expanding n bytes takes at most about 2n + 1 MiB. The file
   functions map the files and take the same besides. What a context keeps
   after its calls is under Contexts below; the functions without _ctx run
   on the calling thread's own context. */
#ifndef PACKTOOL_H
#define PACKTOOL_H

#include <stddef.h>
#include <stdint.h>
#ifdef _WIN32
#include <wchar.h>
#endif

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
  PACKTOOL_DST_TOO_SMALL = 9,  /* the destination buffer cannot hold the result */
  PACKTOOL_BAD_ARGUMENT = 10   /* a pointer argument is NULL where one is needed */
};

/* The version of this header: the version of the library it declares. */
#define PACKTOOL_VERSION_MAJOR 0
#define PACKTOOL_VERSION_MINOR 1
#define PACKTOOL_VERSION_PATCH 0
/* MAJOR x 10000 + MINOR x 100 + PATCH, as packtool_version_number gives it. */
#define PACKTOOL_VERSION_NUMBER \
  (PACKTOOL_VERSION_MAJOR * 10000 + PACKTOOL_VERSION_MINOR * 100 + PACKTOOL_VERSION_PATCH)

/* The version of the library loaded, as PACKTOOL_VERSION_NUMBER counts:
   compare it with the header's to tell which library a program runs with.
   Never fails. */
PACKTOOL_API unsigned packtool_version_number(void);

/* The same as "MAJOR.MINOR.PATCH", a string that lives as long as the
   library. Never fails. */
PACKTOOL_API const char* packtool_version_string(void);

/* The original's size as the header of src claims it: to be trusted only
   once packtool_expand has succeeded. Reads at most 4 bytes of src.
   Returns PACKTOOL_OK; PACKTOOL_DAMAGED when srcSize is below the 4-byte
   header or beyond what a packed stream can be; PACKTOOL_BAD_ARGUMENT when
   size is NULL, or src is NULL and srcSize is not 0. *size (when size is
   not NULL) is the claim on success and 0 on every failure. */
PACKTOOL_API int packtool_expanded_size(const void* src, size_t srcSize, uint64_t* size);

/* Expands src into dst. Reads only [src, src + srcSize) and writes only
   [dst, dst + dstCapacity), whatever the bytes; a stream whose header claims
   more than dstCapacity fails with PACKTOOL_DST_TOO_SMALL before writing.
   Returns PACKTOOL_OK, with *written the original's size and dst holding
   the original in its first *written bytes and the rest untouched;
   PACKTOOL_DAMAGED for data that is not a whole packed stream (too short,
   a frame that fails to decode or whose checksum differs, a length other
   than the header's); PACKTOOL_DST_TOO_SMALL when the header claims more
   than dstCapacity, with dst untouched; PACKTOOL_NO_MEMORY when memory, or
   the stack the engine needs, cannot be had; PACKTOOL_BAD_ARGUMENT when
   written is NULL, or dst or src is NULL with a size that is not 0, with
   dst untouched. On every failure *written (when written is not NULL) is
   0, and after PACKTOOL_DAMAGED or PACKTOOL_NO_MEMORY the first bytes of
   dst, up to the header's claim, may hold part of the expanded data: to be
   thrown away. */
PACKTOOL_API int packtool_expand(void* dst, size_t dstCapacity, const void* src, size_t srcSize, size_t* written);

/* A dstCapacity for packtool_pack that always suffices for srcSize bytes:
   packing into that many never gives PACKTOOL_DST_TOO_SMALL, at any level.
   Proved from what each stage can add (driver/pack_bound.cpp): at most
   1.9316 x srcSize + 310 bytes, since the table passes' descriptors are
   counted at their densest (the worst inputs found pack to about
   1.32 x srcSize). It never exceeds 4 GiB - 1, the most a packed
   stream can be: a srcSize whose bound would pass that, and every srcSize
   of 4 GiB or more, gets 4 GiB - 1, and packing then either fits or fails
   with PACKTOOL_TOO_LARGE. It need not grow with srcSize (1 byte: 148,
   4 bytes: 103). Never fails. */
PACKTOOL_API size_t packtool_pack_bound(size_t srcSize);

/* Packs src at the zstd level given (1 is the programs' default, 0 zstd's
   own default; zstd clamps levels to -131072..22) into dst; *written is the
   packed size. The same library version and level give the same bytes on
   every platform. Returns PACKTOOL_OK, with dst holding the packed stream
   in its first *written bytes; PACKTOOL_DST_TOO_SMALL when the stream does
   not fit dstCapacity (never with packtool_pack_bound(srcSize) or more);
   PACKTOOL_TOO_LARGE when srcSize is 4 GiB or more, or the packed stream
   would be; PACKTOOL_NO_MEMORY when memory, or the stack the engine needs,
   cannot be had; PACKTOOL_BAD_ARGUMENT when written is NULL, or dst or src
   is NULL with a size that is not 0, with dst untouched. On every failure
   *written (when written is not NULL) is 0 and dst may hold part of a
   stream: to be thrown away. */
PACKTOOL_API int packtool_pack(void* dst, size_t dstCapacity, const void* src, size_t srcSize, int level,
                               size_t* written);

/* Expands the packed file input into output, as `unpacktool d` does, and
   with the same statuses and the same output file as it leaves for each
   (see packtool(1)): PACKTOOL_OK, PACKTOOL_NO_MEMORY, PACKTOOL_NO_INPUT,
   PACKTOOL_NO_OUTPUT, PACKTOOL_MAPPING_FAILED (also for a file-size limit
   the output would pass), PACKTOOL_DAMAGED, PACKTOOL_SAME_FILE; and
   PACKTOOL_BAD_ARGUMENT when input or output is NULL, before any file is
   touched. On every failure output is as it was (or, written in place
   because its directory refuses new files, empty) and no temporary file
   is left. */
PACKTOOL_API int packtool_expand_file(const char* input, const char* output);

/* Packs the file input into output at level, as `packtool c` does, with
   its statuses and output file: those of packtool_expand_file but
   PACKTOOL_DAMAGED, and PACKTOOL_TOO_LARGE for an input of 4 GiB or more
   or a packed stream that would be. */
PACKTOOL_API int packtool_pack_file(const char* input, const char* output, int level);

#ifdef _WIN32
/* packtool_expand_file with UTF-16 paths, as the wide Windows calls take
   them; a path with an unpaired surrogate names no file. */
PACKTOOL_API int packtool_expand_file_w(const wchar_t* input, const wchar_t* output);

/* packtool_pack_file with UTF-16 paths. */
PACKTOOL_API int packtool_pack_file_w(const wchar_t* input, const wchar_t* output, int level);
#endif

/* A fixed English phrase for status; "unknown status" for any other value.
   Never fails: the string lives as long as the library. */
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
