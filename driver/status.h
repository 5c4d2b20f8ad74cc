// The programs' exit statuses: the process prints nothing, this is its only report.
#pragma once

/// Exit statuses, each with what the run leaves at OUTPUT in the README.
enum ExitStatus {
  StatusOk = 0,             ///< the run was carried out and the output is complete
  StatusUsage = 1,          ///< too few arguments, or a mode the program lacks
  StatusNoMemory = 1,       ///< memory, or the stack the coroutines need, cannot be had (as a usage error)
  StatusNoInput = 2,        ///< the input cannot be opened
  StatusNoOutput = 3,       ///< the output cannot be created
  StatusMappingFailed = 4,  ///< a file could not be mapped or its storage reserved
  StatusTooLarge = 5,       ///< the input is 4 GiB or more, beyond the 32-bit size header
  StatusDamaged = 6,        ///< the packed file is damaged or does not decode to its header's size
  StatusSameFile = 7,       ///< input and output name the same file
  StatusInputChanged = 8,   ///< a mapped file became unreadable during the run (bus error)
  StatusNoRoom = 9,         ///< a caller's buffer cannot hold the result, where a file would have grown (library only)
};
