// transformTable: the rewrite of one accepted table, which restoreTables in
// table_restore.cpp undoes: the changing columns become differences from
// the previous record and move behind the unchanged ones.
#include <cstring>  // std::memcpy

#include "filters/table/detect/tuning.h"
#include "filters/table/table.h"

using namespace tableDetect;

uint32_t transformTable(uint8_t* table, uint32_t stride, uint32_t count, GrowBuffer& scratch) {
  // The record size and count as signed numbers: k columns, n records.
  const int64_t k = stride;
  const int64_t n = count;
  bool isDelta[maxStride];
  if (allDeltaStrides >> k & 1) {
    for (int64_t c = 0; c < k; ++c) isDelta[c] = true;
  } else {
    int64_t changes[maxStride] = {};
    for (int64_t r = 0; r + 1 < n; ++r) {
      const uint8_t* record = table + r * k;
      for (int64_t c = 0; c < k; ++c) changes[c] += record[c] != record[c + k];
    }
    for (int64_t c = 0; c < k; ++c) isDelta[c] = deltaColumnShare * changes[c] >= n;
  }

  // Last record first, so each is reduced against the original bytes of the
  // one before it; adjacent delta columns subtract as one little-endian number.
  for (int64_t r = n - 1; r >= 1; --r) {
    uint8_t* record = table + r * k;
    const uint8_t* previous = record - k;
    int borrow = 0;
    for (int64_t c = 0; c < k; ++c) {
      if (!isDelta[c]) {
        borrow = 0;
        continue;
      }
      const int cur = record[c];
      const int prev = previous[c] + borrow;
      record[c] = uint8_t(cur - prev);
      borrow = cur < prev;
    }
  }

  uint32_t columnMask = uint32_t(1) << k;
  int64_t plain = 0;
  for (int64_t c = 0; c < k; ++c) {
    if (!isDelta[c]) {
      columnMask |= uint32_t(1) << c;
      ++plain;
    }
  }
  // With all columns of one kind the regrouped layout is the record layout.
  if (plain != 0 && plain != k) {
    const uint32_t bytes = uint32_t(n * k);
    reserve(scratch, bytes);
    std::memcpy(scratch.storage, table, bytes);
    uint8_t* plainOut = table;
    uint8_t* deltaOut = table + n * plain;
    for (int64_t r = 0; r < n; ++r) {
      const uint8_t* record = scratch.storage + r * k;
      for (int64_t c = 0; c < k; ++c) *(isDelta[c] ? deltaOut++ : plainOut++) = record[c];
    }
  }
  return columnMask;
}
