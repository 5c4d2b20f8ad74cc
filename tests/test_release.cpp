// The release functions: every block a set-up took is given back, the
// pointers are left null, and releasing twice is harmless, which is what
// lets the driver release a whole chain on every path.
#include <gtest/gtest.h>

#include <memory>

#include "codec/codec.h"
#include "filters/table/table_stage.h"

namespace {

TEST(Release, TableEncoderLeavesNothingBehindAndMayBeRepeated) {
  auto stage = std::make_unique<TableEncoder>();
  ASSERT_TRUE(initTableEncoder(stage.get(), 100000));
  ASSERT_NE(stage->state.workBuffer, nullptr);
  reserve(stage->state.streams.scratch, 4 * growBufferInitialCapacity);  // a grown block is released too
  releaseTableEncoder(stage.get());
  EXPECT_EQ(stage->state.workBuffer, nullptr);
  for (GrowBuffer* b : {&stage->state.streams.offsets, &stage->state.streams.masks, &stage->state.streams.counts, &stage->state.streams.scratch}) {
    EXPECT_EQ(b->storage, nullptr);
    EXPECT_EQ(b->pos, nullptr);
  }
  releaseTableEncoder(stage.get());  // a second release frees nothing twice
  EXPECT_EQ(stage->state.workBuffer, nullptr);
}

TEST(Release, TableDecoderLeavesNothingBehindAndMayBeRepeated) {
  auto stage = std::make_unique<TableDecoder>();
  ASSERT_TRUE(initTableDecoder(stage.get(), 0));
  reserve(stage->state.blockBuffer, 3 * growBufferInitialCapacity);
  releaseTableDecoder(stage.get());
  for (GrowBuffer* b : {&stage->state.streams.offsets, &stage->state.streams.masks, &stage->state.streams.counts,
                        &stage->state.streams.scratch, &stage->state.blockBuffer})
    EXPECT_EQ(b->storage, nullptr);
  releaseTableDecoder(stage.get());
  EXPECT_EQ(stage->state.blockBuffer.storage, nullptr);
}

TEST(Release, ZstdStagesDropTheirContexts) {
  auto encoder = std::make_unique<ZstdEncoder>();
  ASSERT_TRUE(initZstdEncoder(encoder.get(), 3, 15));
  ASSERT_NE(encoder->compressionContext, nullptr);
  releaseZstdEncoder(encoder.get());
  EXPECT_EQ(encoder->compressionContext, nullptr);
  releaseZstdEncoder(encoder.get());
  EXPECT_EQ(encoder->compressionContext, nullptr);

  auto decoder = std::make_unique<ZstdDecoder>();
  ASSERT_TRUE(initZstdDecoder(decoder.get(), UINT32_MAX));
  ASSERT_NE(decoder->decompressionContext, nullptr);
  releaseZstdDecoder(decoder.get());
  EXPECT_EQ(decoder->decompressionContext, nullptr);
  releaseZstdDecoder(decoder.get());
  EXPECT_EQ(decoder->decompressionContext, nullptr);
}

}  // namespace
