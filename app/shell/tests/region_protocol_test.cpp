#include "region_protocol.h"

#include <gtest/gtest.h>

namespace qerno::shell::region {
namespace {

// A GVariant owned by the test.
struct Variant {
  explicit Variant(GVariant* floating) : ptr(g_variant_ref_sink(floating)) {}
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { g_variant_unref(ptr); }
  GVariant* ptr;
};

TEST(RegionProtocol, EachMessageReadsBackAsWritten) {
  Variant offer(to_variant(RegionOffer{7, 3, 1 << 20}));
  auto read_offer = read_region_offer(offer.ptr);
  ASSERT_TRUE(read_offer);
  EXPECT_EQ(read_offer->channel, 7u);
  EXPECT_EQ(read_offer->region, 3u);
  EXPECT_EQ(read_offer->size, 1u << 20);

  Variant notice(to_variant(FrameNotice{3, 9, 128, 40}));
  auto read_notice = read_frame_notice(notice.ptr);
  ASSERT_TRUE(read_notice);
  EXPECT_EQ(read_notice->region, 3u);
  EXPECT_EQ(read_notice->seq, 9u);
  EXPECT_EQ(read_notice->offset, 128u);
  EXPECT_EQ(read_notice->length, 40u);

  Variant end(to_variant(ChannelEnd{7, 0}));
  auto read_end = read_channel_end(end.ptr);
  ASSERT_TRUE(read_end);
  EXPECT_EQ(read_end->channel, 7u);
  EXPECT_EQ(read_end->region, 0u);

  Variant answer(to_variant(PageAnswer{3, 0}));
  auto read_answer = read_page_answer(answer.ptr);
  ASSERT_TRUE(read_answer);
  EXPECT_EQ(read_answer->region, 3u);
  EXPECT_EQ(read_answer->seq, 0u);
}

TEST(RegionProtocol, OtherShapesAndValuesNoShellSendsAreRefused) {
  Variant wrong_type(g_variant_new("(uuu)", 1u, 2u, 3u));
  Variant too_few(g_variant_new("(tt)", guint64{1}, guint64{2}));
  Variant no_channel(to_variant(RegionOffer{0, 1, 64}));
  Variant no_region(to_variant(RegionOffer{1, 0, 64}));
  Variant empty(to_variant(RegionOffer{1, 1, 0}));
  Variant huge(to_variant(RegionOffer{1, 1, kLargestRegionBytes + 1}));
  for (GVariant* offer : {wrong_type.ptr, too_few.ptr, no_channel.ptr, no_region.ptr, empty.ptr,
                          huge.ptr, static_cast<GVariant*>(nullptr)}) {
    EXPECT_FALSE(read_region_offer(offer));
  }
  Variant largest(to_variant(RegionOffer{1, 1, kLargestRegionBytes}));
  EXPECT_TRUE(read_region_offer(largest.ptr));

  Variant seq_zero(to_variant(FrameNotice{1, 0, 0, 1}));
  Variant region_zero(to_variant(FrameNotice{0, 1, 0, 1}));
  EXPECT_FALSE(read_frame_notice(seq_zero.ptr));
  EXPECT_FALSE(read_frame_notice(region_zero.ptr));
  EXPECT_FALSE(read_frame_notice(too_few.ptr));
  EXPECT_FALSE(read_channel_end(wrong_type.ptr));
  Variant answer_zero(to_variant(PageAnswer{0, 1}));
  EXPECT_FALSE(read_page_answer(answer_zero.ptr));
}

TEST(RegionProtocol, ANoticeMustLieWhollyInsideItsRegion) {
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    bool inside;
  };
  const std::uint64_t size = 4096;
  const Case cases[] = {
      {0, 4096, true},        {4095, 1, true},
      {4096, 0, true},        {0, 0, true},
      {4096, 1, false},       {4097, 0, false},
      {1, 4096, false},       {UINT64_MAX, 2, false},  // the end would wrap round
      {2, UINT64_MAX, false}, {UINT64_MAX - 10, 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    EXPECT_EQ(notice_inside({1, 1, c.offset, c.length}, size), c.inside);
  }
}

TEST(RegionProtocol, OnlyTheApplicationsOwnOriginIsItsPage) {
  for (const char* own :
       {"qerno://localhost", "qerno://localhost/", "qerno://localhost/index.html"}) {
    EXPECT_TRUE(is_app_page(own)) << own;
  }
  for (const char* other :
       {"qerno://localhost.example/", "qerno://localhostx/index.html", "qerno://other/",
        "https://localhost/", "data:text/html,x", "about:blank", "", "qerno://localhost@evil/"}) {
    EXPECT_FALSE(is_app_page(other)) << other;
  }
}

}  // namespace
}  // namespace qerno::shell::region
