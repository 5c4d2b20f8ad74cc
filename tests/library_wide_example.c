/* Packs and expands files through the library as a Windows C program would:
   the wide-character file functions on names beyond ASCII (an accent, CJK
   and a character outside the BMP) and on a path longer than MAX_PATH given
   without the "\\?\" prefix; the char* functions on the same names in
   UTF-8; a name with an unpaired surrogate and NULL paths refused.
   Usage: library_wide_example FILE; exits 0 when every check passes. */
#include <packtool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

/* path in the long form the program's own calls need past MAX_PATH. */
static void longForm(const wchar_t* path, wchar_t* out, size_t units) {
  wchar_t full[4096];
  GetFullPathNameW(path, 4096, full, NULL);
  swprintf(out, units, L"\\\\?\\%ls", full);
}

/* The bytes of the file at path, or NULL; *size their count. */
static unsigned char* readWhole(const wchar_t* path, DWORD* size) {
  wchar_t name[4200];
  longForm(path, name, 4200);
  HANDLE file = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return NULL;
  *size = GetFileSize(file, NULL);
  unsigned char* bytes = malloc(*size + 1);
  DWORD got = 0;
  if (!ReadFile(file, bytes, *size, &got, NULL) || got != *size) {
    free(bytes);
    bytes = NULL;
  }
  CloseHandle(file);
  return bytes;
}

static int writeWhole(const wchar_t* path, const unsigned char* bytes, DWORD size) {
  wchar_t name[4200];
  longForm(path, name, 4200);
  HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD put = 0;
  const int ok = WriteFile(file, bytes, size, &put, NULL) && put == size;
  CloseHandle(file);
  return ok;
}

/* Removes the file at path, in the long form. */
static void removeFile(const wchar_t* path) {
  wchar_t name[4200];
  longForm(path, name, 4200);
  DeleteFileW(name);
}

/* Removes the folder at path, which must be empty, in the long form. */
static void removeFolder(const wchar_t* path) {
  wchar_t name[4200];
  longForm(path, name, 4200);
  RemoveDirectoryW(name);
}

static int sameFiles(const wchar_t* a, const wchar_t* b) {
  DWORD sizeA = 0, sizeB = 0;
  unsigned char* bytesA = readWhole(a, &sizeA);
  unsigned char* bytesB = readWhole(b, &sizeB);
  const int same = bytesA && bytesB && sizeA == sizeB && memcmp(bytesA, bytesB, sizeA) == 0;
  free(bytesA);
  free(bytesB);
  return same;
}

/* Packs original to packed and expands it to expanded with the wide
   functions; the expanded file must be the original. */
static void roundTrip(const wchar_t* original, const wchar_t* packed, const wchar_t* expanded, const char* what) {
  check(packtool_pack_file_w(original, packed, 19) == PACKTOOL_OK, what);
  check(packtool_expand_file_w(packed, expanded) == PACKTOOL_OK, what);
  check(sameFiles(original, expanded), what);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  FILE* source = fopen(argv[1], "rb");
  if (!source) return 2;
  fseek(source, 0, SEEK_END);
  const DWORD size = (DWORD)ftell(source);
  rewind(source);
  unsigned char* bytes = malloc(size);
  if (!bytes || fread(bytes, 1, size, source) != size) return 2;
  fclose(source);

  wchar_t base[1024];
  GetTempPathW(1024, base);
  wchar_t folder[1200];
  swprintf(folder, 1200, L"%lspacktool-wide-%lu", base, (unsigned long)GetCurrentProcessId());
  CreateDirectoryW(folder, NULL);

  /* Names beyond ASCII, and beyond the BMP (a surrogate pair). */
  wchar_t original[1400], packed[1400], expanded[1400];
  swprintf(original, 1400, L"%ls\\\u00e9t\u00e9 \u65e5\u672c \U0001F600.dll", folder);
  swprintf(packed, 1400, L"%ls.pt", original);
  swprintf(expanded, 1400, L"%ls.out", original);
  check(writeWhole(original, bytes, size), "writing the non-ASCII original");
  roundTrip(original, packed, expanded, "non-ASCII names");

  /* The same names in UTF-8 through the char* functions: the same file. */
  char utf8Original[4200], utf8Packed[4200];
  WideCharToMultiByte(CP_UTF8, 0, original, -1, utf8Original, sizeof utf8Original, NULL, NULL);
  snprintf(utf8Packed, sizeof utf8Packed, "%s.pt8", utf8Original);
  check(packtool_pack_file(utf8Original, utf8Packed, 19) == PACKTOOL_OK, "UTF-8 names");
  wchar_t packed8[1400];
  swprintf(packed8, 1400, L"%ls.pt8", original);
  check(sameFiles(packed, packed8), "UTF-8 and UTF-16 names packing the same file alike");

  /* A folder whose path passes MAX_PATH, named without the prefix. */
  wchar_t deep[4096];
  wcscpy(deep, folder);
  while (wcslen(deep) < 400) {
    wcscat(deep, L"\\\u00e4\u00f6\u00fc-a-folder-name-of-fifty-characters-or-so-00000");
    wchar_t name[4200];
    longForm(deep, name, 4200);
    check(CreateDirectoryW(name, NULL) != 0 || GetLastError() == ERROR_ALREADY_EXISTS, "making the deep folder");
  }
  wchar_t deepOriginal[4200], deepPacked[4200], deepExpanded[4200];
  swprintf(deepOriginal, 4200, L"%ls\\original.dll", deep);
  swprintf(deepPacked, 4200, L"%ls\\packed.pt", deep);
  swprintf(deepExpanded, 4200, L"%ls\\expanded.dll", deep);
  check(wcslen(deepOriginal) > MAX_PATH, "the deep path passing MAX_PATH");
  check(writeWhole(deepOriginal, bytes, size), "writing the deep original");
  roundTrip(deepOriginal, deepPacked, deepExpanded, "a path beyond MAX_PATH");

  /* What names no file, and what is no name. */
  wchar_t lone[1400];
  swprintf(lone, 1400, L"%ls\\lone-\xD800-surrogate.dll", folder);
  check(packtool_pack_file_w(lone, packed, 1) == PACKTOOL_NO_INPUT, "an unpaired surrogate");
  check(packtool_pack_file_w(NULL, packed, 1) == PACKTOOL_BAD_ARGUMENT, "a NULL input");
  check(packtool_expand_file_w(packed, NULL) == PACKTOOL_BAD_ARGUMENT, "a NULL output");

  /* Everything made is removed, deepest first. */
  const wchar_t* made[] = {original, packed, expanded, packed8, deepOriginal, deepPacked, deepExpanded};
  for (size_t i = 0; i < sizeof made / sizeof made[0]; ++i) removeFile(made[i]);
  while (wcslen(deep) > wcslen(folder)) {
    removeFolder(deep);
    *wcsrchr(deep, L'\\') = 0;
  }
  removeFolder(folder);

  printf("%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
