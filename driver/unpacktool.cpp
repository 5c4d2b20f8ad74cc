// unpacktool: expands packed files; it carries no compression code at all.
#include "driver/driver.h"

int main(int argc, char** argv) {
  const int status = runDriver(argc, argv, nullptr);
  if (status == StatusOk) endProcess(StatusOk);
  return status;
}
