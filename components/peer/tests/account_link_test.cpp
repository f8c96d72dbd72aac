/*
 * Checks when publishing an account link tells readers that something changed. The publish helpers
 * compare with the stored value and return whether it was replaced, while a plain send() wakes
 * readers whatever it stores. Most checks pair the return value with the reader's view, as the two
 * have to agree.
 */
#include "qerno/peer/account_link.h"

#include <gtest/gtest.h>

#include <variant>

namespace qerno::peer {
namespace {

TEST(AccountLinkTest, PublishReadyReportsOnlyRealChanges) {
  auto [link, reader] = create_account_link(LinkSignedOut{});

  EXPECT_TRUE(publish_ready(link, "token-a", "desk"));
  EXPECT_TRUE(reader.has_changed());
  // Marks the first publication as seen; otherwise has_changed() would still be true after the
  // repeated one below.
  EXPECT_EQ(reader.get_and_mark_seen(), AccountLink(LinkReady{"token-a", "desk"}));

  EXPECT_FALSE(publish_ready(link, "token-a", "desk")) << "same texts are no change";
  EXPECT_FALSE(reader.has_changed());

  EXPECT_TRUE(publish_ready(link, "token-a", "laptop")) << "another device name is a change";
  EXPECT_TRUE(publish_ready(link, "token-b", "laptop")) << "another assertion is a change";
}

TEST(AccountLinkTest, PublishSignedOutReportsUnlessAlreadySignedOut) {
  struct Case {
    const char* name;
    AccountLink before;
    bool reported;
  };
  const Case cases[] = {
      {"pending", LinkPending{}, true},
      {"ready", LinkReady{"token", "desk"}, true},
      {"signed out", LinkSignedOut{}, false},
  };
  for (const auto& c : cases) {
    // A new link for each case: its reader has already seen the starting value, so a change can
    // only come from the publication.
    auto [link, reader] = create_account_link(c.before);
    EXPECT_EQ(publish_signed_out(link), c.reported) << c.name;
    EXPECT_EQ(reader.has_changed(), c.reported) << c.name;
    EXPECT_TRUE(std::holds_alternative<LinkSignedOut>(reader.get())) << c.name;
  }
}

TEST(AccountLinkTest, ReplacingWithTheSameValueStillWakesReaders) {
  // The sign-out path stores SignedOut unconditionally so that a running
  // relay service registers again even when nothing seemed to change.
  auto [link, reader] = create_account_link(LinkSignedOut{});
  link.send(LinkSignedOut{});
  EXPECT_TRUE(reader.has_changed());
}

TEST(AccountLinkTest, PublicationWithoutReadersIsKeptForLaterReaders) {
  auto [link, first] = create_account_link(LinkPending{});
  { auto dropped = std::move(first); }
  EXPECT_FALSE(link.has_receivers());

  // Reported as a change although nobody listens: the stored value decides, not the number of
  // readers.
  EXPECT_TRUE(publish_ready(link, "token", "desk"));
  auto later = link.subscribe();
  EXPECT_FALSE(later.has_changed()) << "a new reader has seen the current value";
  EXPECT_EQ(later.get(), AccountLink(LinkReady{"token", "desk"}));
}

}  // namespace
}  // namespace qerno::peer
