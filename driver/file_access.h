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

/// What creating the output can come to.
enum CreateResult {
  Created,       ///< a new, empty file, open for reading and writing
  CannotCreate,  ///< neither a file beside the path nor the path itself can be written
  SameAsInput,   ///< the path names the input file; nothing was changed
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

/// Creates the run's output: a new file under a temporary name in the
/// directory of path (of the file a link at path names), or, when that
/// directory takes no new file, path itself emptied. Refuses a path that
/// names input. Until commitOutput or discardOutput, an interrupting signal
/// (ending the process with 128 + its number), a mapping fault or exit
/// discards the output.
CreateResult createOutput(const char* path, FileHandle input, FileHandle* output);

/// Gives the finished output input's mode and times, closes it and puts it
/// in place of the path createOutput was given; false, with the output
/// discarded, when that failed. Every view of it must be released first.
bool commitOutput(FileHandle output, FileHandle input);

/// Closes the output and removes it, so that the path holds what it held
/// before the run; an output written in place is left empty. Every view of
/// it must be released first.
void discardOutput(FileHandle output);

/// Moves the file position by distance from method and stores the new
/// position in *position (unless null); false when the file cannot seek
/// there, a pipe for instance.
bool seekFile(FileHandle file, int64_t distance, SeekMethod method, uint64_t* position);

/// Reads up to n bytes at the file position into area; the count read, 0 on failure.
uint32_t readFile(FileHandle file, uint8_t* area, uint32_t n);

/// A mapping of exactly size bytes; an output mapping extends the file to size
/// and reserves its storage. size 0 is refused. Returns size 0 on failure.
MappingHandle createMapping(FileHandle file, uint64_t size, bool writable);

/// Maps the whole mapping at one address; null on failure.
uint8_t* mapView(MappingHandle mapping);

/// Unmaps a view; writes made through it reach the file.
void releaseView(MappingHandle mapping, uint8_t* view);

/// Releases a mapping object; the file's length may change afterwards.
void releaseMapping(MappingHandle mapping);

/// Sets the file's length to length bytes; false when that failed.
bool cutFile(FileHandle file, uint64_t length);

/// Closes a file.
void closeFile(FileHandle file);

/// Ends the process at once with status.
[[noreturn]] void endProcess(int status);

/// From now on, a fault on a mapped file's page (the file cut short under
/// us, storage gone) discards the output and ends the process with status
/// instead of crashing it.
void catchMappingFaults(int status);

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
