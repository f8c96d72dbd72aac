/*
 * Pins down the texts, variant positions and comparison rules of the peer library's errors,
 * events, commands and session ends, and the state a new attempt guard starts in. The values are
 * built directly and inspected at once, with no event loop or connection. Text checks walk tables
 * of a value and its exact string, while position checks compare variant indexes, so inserting or
 * reordering a kind fails here even if everything still compiles. The shared is, get_if and
 * equality helpers are tried on several of the wrapper types.
 */
#include "qerno/peer/types.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "qerno/peer/attempt_guard.h"
#include "qerno/peer/peer_error.h"

namespace qerno::peer {
namespace {

// PeerError must pass the inner message on untouched. In the case "screen capture failed: input
// injection failed: denied" the first prefix comes from the capture error and the rest is the text
// it was given; PeerError adds no third layer.
TEST(PeerErrorTest, ShowsTheInnerTextWithNothingAdded) {
  const struct {
    PeerError error;
    std::string text;
  } cases[] = {
      {PeerError::worker(), "a worker thread failed"},
      {PeerError::relay(relay::RelayError::closed()), "the relay closed the connection"},
      {PeerError::relay(relay::RelayError::unexpected_answer()),
       "unexpected answer from the relay"},
      {PeerError::session(session::SessionError{session::SessionError::Decrypt{}}),
       "a record failed to decrypt"},
      {PeerError::session(session::SessionError{session::SessionError::UnexpectedMessage{}}),
       "unexpected message during the handshake"},
      {PeerError::capture(capture::CaptureError::Failed{"no display"}),
       "screen capture failed: no display"},
      {PeerError::capture(capture::CaptureError::NoMonitor{3}), "no monitor 3"},
      {PeerError::capture(capture::CaptureError::Failed{"input injection failed: denied"}),
       "screen capture failed: input injection failed: denied"},
      {PeerError::codec(codec::CodecError::NeedKeyframe{}), "a keyframe is needed first"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
  }
}

// Positions count from 0 in the order session, capture, codec, relay, worker. The contents play no
// part, so any value of each kind will do.
TEST(PeerErrorTest, VariantOrderIsFixed) {
  EXPECT_EQ(
      PeerError::session(session::SessionError{session::SessionError::Closed{}}).variant().index(),
      0U);
  EXPECT_EQ(PeerError::capture(capture::CaptureError::NoMonitor{0}).variant().index(), 1U);
  EXPECT_EQ(PeerError::codec(codec::CodecError::TileSize{}).variant().index(), 2U);
  EXPECT_EQ(PeerError::relay(relay::RelayError::timeout()).variant().index(), 3U);
  EXPECT_EQ(PeerError::worker().variant().index(), 4U);
}

TEST(SessionEndTest, TextQuotesTheReason) {
  const struct {
    SessionEnd end;
    std::string text;
  } cases[] = {
      {SessionEnd{SessionEnd::Stopped{}}, "Stopped"},
      {SessionEnd{SessionEnd::ViewerLeft{"closed by viewer"}}, R"(ViewerLeft("closed by viewer"))"},
      {SessionEnd{SessionEnd::ViewerLeft{"connection closed"}},
       R"(ViewerLeft("connection closed"))"},
      {SessionEnd{SessionEnd::ViewerLeft{""}}, R"(ViewerLeft(""))"},
      {SessionEnd{SessionEnd::ViewerLeft{R"(say "bye")"}}, R"(ViewerLeft("say \"bye\""))"},
      {SessionEnd{SessionEnd::ViewerLeft{R"(C:\temp)"}}, R"(ViewerLeft("C:\\temp"))"},
      {SessionEnd{SessionEnd::ViewerLeft{"a\tb\r\nc"}}, R"(ViewerLeft("a\tb\r\nc"))"},
      {SessionEnd{SessionEnd::ViewerLeft{std::string("nul\0here", 8)}},
       R"(ViewerLeft("nul\0here"))"},
      {SessionEnd{SessionEnd::ViewerLeft{"bell\x07 del\x7f"}},
       R"(ViewerLeft("bell\u{7} del\u{7f}"))"},
      // U+0085 is a control character; U+00E7 and U+011F are letters.
      {SessionEnd{SessionEnd::ViewerLeft{"next\xC2\x85line"}}, R"(ViewerLeft("next\u{85}line"))"},
      {SessionEnd{SessionEnd::ViewerLeft{"kapat\xC4\xB1ld\xC4\xB1 \xC3\xA7"}},
       "ViewerLeft(\"kapat\xC4\xB1ld\xC4\xB1 \xC3\xA7\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.end.text(), c.text);
  }
}

TEST(PairingModeNameTest, NamesBothModes) {
  EXPECT_EQ(pairing_mode_name(proto::PairingMode::Code), "Code");
  EXPECT_EQ(pairing_mode_name(proto::PairingMode::Password), "Password");
}

// Checks the index of each kind built here; the step from 8 for Ask to 10 for Started means
// another kind sits between them.
TEST(HostEventTest, VariantOrderIsFixed) {
  auto [responder, answer] = runtime::make_reply<bool>();
  EXPECT_EQ(HostEvent{HostEvent::Online{123456789}}.kind.index(), 0U);
  EXPECT_EQ(HostEvent{HostEvent::Account{proto::AccountState::Bound}}.kind.index(), 1U);
  EXPECT_EQ(HostEvent{HostEvent::Offline{"x"}}.kind.index(), 2U);
  EXPECT_EQ(HostEvent{HostEvent::Code{"2345ABCD"}}.kind.index(), 3U);
  EXPECT_EQ(HostEvent{HostEvent::WrongCode{}}.kind.index(), 4U);
  EXPECT_EQ(HostEvent{HostEvent::WrongPassword{}}.kind.index(), 5U);
  EXPECT_EQ(HostEvent{HostEvent::LockedOut{}}.kind.index(), 6U);
  EXPECT_EQ(HostEvent{HostEvent::PasswordLockedOut{}}.kind.index(), 7U);
  // The responder is moved in, since the event takes over the reply's sending end; nothing is
  // answered in this test.
  EXPECT_EQ(HostEvent{HostEvent::Ask{std::move(responder)}}.kind.index(), 8U);
  EXPECT_EQ(HostEvent{HostEvent::Started{true}}.kind.index(), 10U);
  EXPECT_EQ(HostEvent{HostEvent::Ended{"declined"}}.kind.index(), 11U);
}

// The helpers every event, command and end shares.
TEST(OneOfTest, HelpersSeeOnlyTheKindHeld) {
  HostEvent code{HostEvent::Code{"2345ABCD"}};
  EXPECT_TRUE(code.is<HostEvent::Code>());
  EXPECT_FALSE(code.is<HostEvent::Online>());
  // Asking for a kind that is not held gives null and does not throw, which is what lets host_page
  // in the sharing test chain its get_if calls.
  EXPECT_EQ(code.get_if<HostEvent::Online>(), nullptr);
  ASSERT_NE(code.get_if<HostEvent::Code>(), nullptr);
  // get_if points into the event itself, not at a copy, so this write must show up when the
  // variant is read directly on the next line.
  code.get_if<HostEvent::Code>()->code = "WXYZ2345";
  EXPECT_EQ(std::get<HostEvent::Code>(code.kind).code, "WXYZ2345");

  // The same helpers must also work on a const value, where get_if can only give read access.
  const ViewerCommand select{ViewerCommand::SelectMonitor{2}};
  EXPECT_TRUE(select.is<ViewerCommand::SelectMonitor>());
  EXPECT_EQ(select.get_if<ViewerCommand::Disconnect>(), nullptr);
  ASSERT_NE(select.get_if<ViewerCommand::SelectMonitor>(), nullptr);
  EXPECT_EQ(select.get_if<ViewerCommand::SelectMonitor>()->index, 2U);

  const SessionEnd left{SessionEnd::ViewerLeft{"bye"}};
  EXPECT_FALSE(left.is<SessionEnd::Stopped>());
  EXPECT_EQ(left.get_if<SessionEnd::ViewerLeft>()->reason, "bye");
  EXPECT_TRUE(SessionEnd{}.is<SessionEnd::ViewerLeft>());  // the first kind by default
}

// Two values are equal only if they hold the same kind and that kind's fields match; one differing
// flag, true against false, is enough to make them unequal.
TEST(OneOfTest, EqualityComparesTheKindAndItsContents) {
  const ViewerEvent permissions{ViewerEvent::Permissions{true, false}};
  EXPECT_EQ(permissions, (ViewerEvent{ViewerEvent::Permissions{true, false}}));
  EXPECT_NE(permissions, (ViewerEvent{ViewerEvent::Permissions{false, false}}));
  EXPECT_NE(permissions, (ViewerEvent{ViewerEvent::PermissionAnswer{}}));
  // Kinds without fields have nothing further to compare, so two of them are equal as soon as the
  // kind matches.
  EXPECT_EQ(ViewerCommand{ViewerCommand::Disconnect{}}, ViewerCommand{ViewerCommand::Disconnect{}});
  // Index 0 and flag false are both zero-like, yet the kinds differ, so the contents are never
  // weighed against each other.
  EXPECT_NE(ViewerCommand{ViewerCommand::SelectMonitor{0}},
            ViewerCommand{ViewerCommand::RequestPermission{false}});
  EXPECT_NE(SessionEnd{SessionEnd::Stopped{}}, SessionEnd{SessionEnd::ViewerLeft{""}});
}

// A new guard has no session, no lockout of either sort and no counted failures. The state is
// reached through lock(), whose result must be checked before use; `held` then keeps access for
// the rest of the test.
TEST(AttemptGuardTest, StartsOpenWithTheFirstCode) {
  auto guard = make_attempt_guard("2345ABCD");
  auto held = guard->lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ((*held)->current_code, "2345ABCD");
  EXPECT_FALSE((*held)->session_active);
  EXPECT_FALSE((*held)->code_locked);
  EXPECT_FALSE((*held)->password_locked);
  EXPECT_EQ((*held)->code_limiter.failures(), 0U);
  (*held)->replace_code("WXYZ2345");
  // replace_code works on the state already held, so the new code is visible at once without
  // locking again.
  EXPECT_EQ((*held)->current_code, "WXYZ2345");
}

}  // namespace
}  // namespace qerno::peer
