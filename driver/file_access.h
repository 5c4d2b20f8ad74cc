// The file and mapping operations the driver needs, one implementation per
// platform behind this interface, and the platform-independent size query.
#pragma once
#include <cstdint>

/// An open file: a descriptor on POSIX, a HANDLE on Windows.
struct FileHandle {
  intptr_t value;  ///< -1 when nothing is open
};

/// A mapping object: the file it maps and its exact size.
struct MappingHandle {
  FileHandle file;  ///< the mapped file
  uint64_t size;    ///< bytes covered; 0 means no mapping
  bool writable;    ///< read-write (output) or read-only (input)
  intptr_t object;  ///< the platform's mapping object (Windows); 0 where a view needs none
};

/// Origin of a seek.
enum SeekMethod { SeekBegin, SeekCurrent, SeekEnd };

/// What preparing the output can come to.
enum CreateResult {
  Created,       ///< done: a place found, or a new empty file open for reading and writing
  CannotCreate,  ///< OUTPUT cannot be reached as the system would, is no regular file, or takes no file
  Forbidden,     ///< the directory refuses a new entry for permission alone
  NoRoom,        ///< the file system has no space, inodes or quota left for a new file
  SameAsInput,   ///< OUTPUT names the input file; nothing was changed
};

/// What putting the new file at OUTPUT can come to.
enum PlaceResult {
  PlaceFailed,       ///< the rename failed: the new file is removed, OUTPUT is as it was
  PlacedDurably,     ///< the new file is at OUTPUT, and its directory flushed where the file system flushes one
  PlacedNotFlushed,  ///< the new file is at OUTPUT, but its directory's flush failed: a crash may undo the rename
};

/// Where the output goes, found once at the start of a run.
struct OutputPlace {
  intptr_t directory;  ///< OUTPUT's directory, opened once (POSIX); -1 where names are whole paths
  bool existing;       ///< a regular file is at OUTPUT now
};

// ---- Platform operations ---------------------------------------------------

/// Opens an existing file for reading; others may keep reading, writing and
/// deleting it. Returns value -1 on failure.
FileHandle openInput(const char* path);

/// Whether the open file can be mapped as it is: a file on a disk, not a
/// pipe, socket or device, whose measured length would mean nothing.
bool isMappableFile(FileHandle file);

/// Lets the thread stack grow to bytes; false when the system allows less.
bool reserveStack(uint64_t bytes);

/// Bytes of stack the calling thread has left below the caller's frame.
uint64_t stackLeft();

/// From now on every signal that would end the process removes the run's
/// temporary file first (a file written in place is emptied) and ends it
/// with 128 + its number, or as a fault would; once the output is in place
/// it ends it with 0. Signals the caller ignores or handles are left alone.
/// For programs only: a library call installs nothing.
void catchEndingSignals();

// The output's platform steps, in the order a run takes them; the run's
// sequence around them is driver/output_file.cpp. One output per process:
// what a signal handler needs to undo it is kept here.

/// Finds OUTPUT's directory and name as the system's own open would reach
/// them, following a link at OUTPUT only where the system itself does and
/// only to a regular file in a directory; refuses a path that names input.
CreateResult findOutputPlace(const char* path, FileHandle input, OutputPlace* place);

/// Creates a new file under a temporary name beside OUTPUT, exclusively and
/// readable by its owner alone. From then until placeTemporary or
/// removeOutput, a signal that ends the process, a mapping fault or exit
/// removes it, where the program caught them.
CreateResult createTemporary(OutputPlace* place, FileHandle* file);

/// Opens the existing file at OUTPUT for writing in place and empties it;
/// from then on an ending signal, a fault or exit leaves it empty.
CreateResult openInPlace(OutputPlace* place, FileHandle input, FileHandle* file);

/// Gives output input's mode, owner where allowed, and times.
void copyAttributes(FileHandle output, FileHandle input);

/// Writes the file's data through to its storage; false when that failed.
bool flushFile(FileHandle file);

/// Puts the temporary file at OUTPUT, durably; no-op for a file written in
/// place. Once the rename succeeds the run counts as done whatever signal
/// arrives, with 0, or with 4 when the flush after it failed.
PlaceResult placeTemporary(OutputPlace* place);

/// Removes the temporary file, or empties a file written in place.
void removeOutput(OutputPlace* place);

/// Releases what findOutputPlace opened.
void closePlace(OutputPlace* place);

/// Whether the last failed file or mapping call failed for lack of memory
/// or address space, rather than of storage or permission.
bool failedForMemory();

/// Moves the file position by distance from method and stores the new
/// position in *position (unless null); false when the file cannot seek
/// there, a pipe for instance.
bool seekFile(FileHandle file, int64_t distance, SeekMethod method, uint64_t* position);

/// Reads up to n bytes at the file position into area; the count read, 0 on failure.
uint32_t readFile(FileHandle file, uint8_t* area, uint32_t n);

/// A mapping of exactly size bytes; an output mapping extends the file to size
/// and reserves its storage, so that no write through its view can find the
/// disk full. size 0 is refused. Returns size 0 on failure.
MappingHandle createMapping(FileHandle file, uint64_t size, bool writable);

/// Maps the whole mapping at one address; null on failure.
uint8_t* mapView(MappingHandle mapping);

/// Unmaps a view; writes made through it reach the file.
void releaseView(MappingHandle mapping, uint8_t* view);

/// Gives back the process's hold on the pages of a read-only view that lie
/// whole in [from, to): the run has read them for the last time. Where the
/// system maps the file in large pages, dropping part of one drops all of
/// it, and what of it is read again comes back from the file's cache; the
/// view stays readable throughout. A hint: it may do nothing.
void releaseReadPages(const uint8_t* from, const uint8_t* to);

/// Releases a mapping object; the file's length may change afterwards.
void releaseMapping(MappingHandle mapping);

/// Sets the file's length to length bytes; false when that failed.
bool cutFile(FileHandle file, uint64_t length);

/// Closes a file.
void closeFile(FileHandle file);

/// Ends the process at once with status.
[[noreturn]] void endProcess(int status);

/// From now on, a fault on a mapped file's page (the file cut short under
/// us, storage gone) discards the output and ends the process instead of
/// crashing it: with outputStatus where the page is the output's, which
/// can only be its storage failing, else with inputStatus.
void catchMappingFaults(int inputStatus, int outputStatus);

// ---- Size query --------------------------------------------------------------

/// The operations the size query uses; tests substitute failing ones.
struct MeasureOps {
  bool (*seek)(FileHandle, int64_t distance, SeekMethod, uint64_t* position);  ///< as seekFile
  uint32_t (*read)(FileHandle, uint8_t* area, uint32_t n);                     ///< as readFile
};

/// The platform's own operations.
extern const MeasureOps platformMeasureOps;

/// Length of the file by an end seek, or by the read probe when that seek
/// fails; the file position is restored afterwards. False only when the
/// probe's buffer cannot be allocated.
bool querySize(FileHandle file, const MeasureOps& ops, uint64_t* size);

/// Length of the file found by reads alone: a binary search for its end.
bool probeSize(FileHandle file, const MeasureOps& ops, uint64_t* size);
