// The vocabulary that the peer sessions share with each other and with the
// application backend: the events of a sharing run (HostEvent), the events
// and commands of a viewer session (ViewerEvent, ViewerCommand), the settings
// of one sharing run (HostConfig), the factory of a host session's screen
// source and input sink (BackendFactory), and the two results of a host
// session (SessionEnd, SessionOutcome).
//
// None of these travels on a wire: they are in-process values passed over
// the runtime's bounded queues or returned from tasks. The variant order of
// each `kind` is fixed; readers tell the variants apart by it. Plain values;
// those holding a responder are move-only.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qerno/capture/capture_source.h"
#include "qerno/codec/frame_buffer.h"
#include "qerno/input/input_sink.h"
#include "qerno/peer/peer_error.h"
#include "qerno/proto/peer_message.h"
#include "qerno/proto/relay_message.h"
#include "qerno/proto/signin_message.h"
#include "qerno/relay/device_signing_key.h"
#include "qerno/runtime/queue.h"
#include "qerno/runtime/reply.h"
#include "qerno/session/sign_in.h"

namespace qerno::peer {

// Capacities of the queues between the sessions and the backend.
inline constexpr std::size_t kHostEventQueueCapacity = 16;
inline constexpr std::size_t kViewerEventQueueCapacity = 4;
inline constexpr std::size_t kViewerCommandQueueCapacity = 256;

// Threads that encode (host) or apply (viewer) one session's frames on this
// computer: codec::codec_threads_for its processors.
unsigned default_codec_threads();

namespace detail {
template <class Kind, class Variant>
inline constexpr bool kIsKindOf = false;
template <class Kind, class... Kinds>
inline constexpr bool kIsKindOf<Kind, std::variant<Kinds...>> = (std::same_as<Kind, Kinds> || ...);
}  // namespace detail

// What the events, commands and ends below share: the `kind` variant that
// `Kinds::Variant` names, made from any one of its kinds, and the helpers
// every reader of it uses. It derives from `Kinds`, so that the kinds are
// named as members of the type (HostEvent::Online).
template <class Kinds>
struct OneOf : Kinds {
  typename Kinds::Variant kind;

  OneOf() = default;
  // Not explicit: `HostEvent{HostEvent::Online{id}}` and `return {kind}`.
  template <class Kind>
  requires detail::kIsKindOf<Kind, typename Kinds::Variant> OneOf(Kind given)
      : kind(std::move(given)) {}

  template <class Kind>
  bool is() const {
    return std::holds_alternative<Kind>(kind);
  }
  template <class Kind>
  Kind* get_if() {
    return std::get_if<Kind>(&kind);
  }
  template <class Kind>
  const Kind* get_if() const {
    return std::get_if<Kind>(&kind);
  }
  // Compares the kinds; only for types whose kinds all compare.
  bool operator==(const OneOf& other) const { return kind == other.kind; }
};

// A one-shot yes/no answer from the host's user. Dropped unanswered, it
// reads as "no" on the waiting side.
using Responder = runtime::ReplySender<bool>;

// The kinds of HostEvent.
struct HostEventKinds {
  // Registered with the relay under this nine-digit host ID.
  struct Online {
    std::uint32_t id = 0;
  };
  // The account binding the relay reported for a registration.
  struct Account {
    proto::AccountState state = proto::AccountState::Unbound;
  };
  // Registration failed or the registered connection broke.
  struct Offline {
    std::string error;
  };
  // The current pairing code: its eight characters as generated.
  struct Code {
    std::string code;
  };
  struct WrongCode {};
  struct WrongPassword {};
  // Too many wrong codes: code sign-in is locked for the rest of the run.
  struct LockedOut {};
  // Too many wrong passwords: locked until the password setting changes.
  struct PasswordLockedOut {};
  // A viewer signed in with the code and waits for the user's approval.
  struct Ask {
    Responder responder;
  };
  // The connected viewer asks for an extra right.
  struct AskPermission {
    proto::PermissionKind permission = proto::PermissionKind::Control;
    Responder responder;
  };
  // A viewer was admitted; `password` when the unattended password did it.
  struct Started {
    bool password = false;
  };
  // A host session that got past the sign-in has ended.
  struct Ended {
    std::string reason;
  };

  using Variant = std::variant<Online, Account, Offline, Code, WrongCode, WrongPassword, LockedOut,
                               PasswordLockedOut, Ask, AskPermission, Started, Ended>;
};

// What the sharing side reports to the backend, over one queue of
// kHostEventQueueCapacity per sharing run.
struct HostEvent : OneOf<HostEventKinds> {
  using OneOf::OneOf;
};

// The kinds of ViewerEvent.
struct ViewerEventKinds {
  // The host's description (the first one, and again after a monitor change).
  struct Info {
    proto::HostInfo info;
    bool operator==(const Info&) const = default;
  };
  // A frame was applied to the connection's FrameBuffer; `rects` cover what
  // it wrote, one per tile unless the frame had more tiles than cells
  // (codec::apply_frame_bounded). The pixels stay in the FrameBuffer.
  struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool keyframe = false;
    std::vector<codec::Rect> rects;
    bool operator==(const Frame&) const = default;
  };
  // The rights the host grants now.
  struct Permissions {
    bool control = false;
    bool elevated = false;
    bool operator==(const Permissions&) const = default;
  };
  // The host's answer to a permission request, as received.
  struct PermissionAnswer {
    proto::PermissionKind kind = proto::PermissionKind::Control;
    bool granted = false;
    std::optional<proto::Refusal> refusal;
    bool operator==(const PermissionAnswer&) const = default;
  };

  using Variant = std::variant<Info, Frame, Permissions, PermissionAnswer>;
};

// What a viewer session reports to the backend's forwarder, over one queue
// of kViewerEventQueueCapacity per connection.
struct ViewerEvent : OneOf<ViewerEventKinds> {
  using OneOf::OneOf;
};

// The kinds of ViewerCommand.
struct ViewerCommandKinds {
  // One input event for the host.
  struct Input {
    proto::InputEvent event;
    bool operator==(const Input&) const = default;
  };
  // Ask the host to share the monitor with this index.
  struct SelectMonitor {
    std::uint32_t index = 0;
    bool operator==(const SelectMonitor&) const = default;
  };
  // Ask for a right: false asks for control, true for elevated rights.
  struct RequestPermission {
    bool elevated = false;
    bool operator==(const RequestPermission&) const = default;
  };
  // Close the connection ("closed by viewer").
  struct Disconnect {
    bool operator==(const Disconnect&) const = default;
  };

  using Variant = std::variant<Input, SelectMonitor, RequestPermission, Disconnect>;
};

// What the backend asks of the live viewer session, over one queue of
// kViewerCommandQueueCapacity per connection.
struct ViewerCommand : OneOf<ViewerCommandKinds> {
  using OneOf::OneOf;
};

using HostEventSender = runtime::QueueSender<HostEvent>;
using HostEventReceiver = runtime::QueueReceiver<HostEvent>;
using ViewerEventSender = runtime::QueueSender<ViewerEvent>;
using ViewerEventReceiver = runtime::QueueReceiver<ViewerEvent>;
using ViewerCommandSender = runtime::QueueSender<ViewerCommand>;
using ViewerCommandReceiver = runtime::QueueReceiver<ViewerCommand>;

// The settings of one sharing run. Built by the backend for each start of
// sharing; the relay service and every host session of the run read it and
// never change it (shared by reference, safe to read from several threads).
struct HostConfig {
  // Relay address: a host name or IP address, a colon and a port.
  std::string relay;
  // This computer's name as shown to viewers.
  std::string name;
  // Capture rate in frames per second; 0 counts as 1, at most 60 are used.
  std::uint32_t fps = 20;
  // A viewer starts without the control right.
  bool view_only = false;
  // The device signing key with which the relay service registers.
  relay::DeviceSigningKey device_key;
  // Code sign-ins wait for the host user's approval.
  bool require_approval = true;
};

// What the BackendFactory makes for one admitted viewer. The host session
// owns both for the rest of its life.
struct Backends {
  std::unique_ptr<capture::CaptureSource> capture;
  std::unique_ptr<input::InputSink> input;
};

// Makes a new screen source and input sink; called once per admitted viewer,
// on the host session's task. Must be safe to call from any thread and any
// number of times.
using BackendFactory = std::function<std::expected<Backends, PeerError>()>;

// The kinds of SessionEnd.
struct SessionEndKinds {
  // The viewer sent Close with this reason, or its records stopped
  // ("connection closed").
  struct ViewerLeft {
    std::string reason;
    bool operator==(const ViewerLeft&) const = default;
  };
  // The host's user ended the session, or sharing was stopped.
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };

  using Variant = std::variant<ViewerLeft, Stopped>;
};

// How the streaming phase of a host session ended.
struct SessionEnd : OneOf<SessionEndKinds> {
  using OneOf::OneOf;

  // "Stopped", or ViewerLeft("<reason>") with the reason as a quoted
  // literal: `"` and `\` escaped by a backslash, \t \r \n \0 as such and
  // every other control character as \u{hex}.
  std::string text() const;
};

// The reason text written as a double-quoted literal, as SessionEnd shows it.
std::string quoted_literal(std::string_view text);

// The result of one host session, handed to its per-viewer task.
struct SessionOutcome {
  // Only WrongCode, WrongPassword, LockedOut, PasswordLockedOut and Code, all
  // from a failed sign-in, in the order produced; sent once the session is over.
  std::vector<HostEvent> events;
  // Absent when the session ended during joining or sign-in; otherwise
  // "declined", the factory's error text, or the text of the SessionEnd or
  // PeerError that ended the streaming.
  std::optional<std::string> ended;
};

// How a sign-in mode is named in this subsystem's logs: "Code" or "Password".
using session::pairing_mode_name;

}  // namespace qerno::peer
