/* packtool: packs and expands files in packtool's format (a 4-byte size
   header and one zstd frame of the filtered bytes), from C or C++.

   Every function returns a status: the programs' exit statuses, named below,
   plus PACKTOOL_DST_TOO_SMALL. No function prints, exits the process,
   installs a signal handler or throws; a failed call releases everything it
   took.

   Threads: calls from several threads at once are safe; they are serialised,
   since the engine runs in one shared object. Stack: a call runs the engine
   on the calling thread's stack and needs 1 MiB of it left; a thread with
   less gets PACKTOOL_NO_MEMORY instead of a crash.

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

#ifdef __cplusplus
}
#endif

#endif /* PACKTOOL_H */
