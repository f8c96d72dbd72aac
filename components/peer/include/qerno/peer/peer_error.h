// PeerError: the error of the peer sessions. An outer error carries the
// inner one and shows exactly the inner one's text; only Worker has a text
// of its own. A plain value, safe to copy between threads.
#pragma once

#include <string>
#include <utility>

#include "qerno/capture/capture_source.h"
#include "qerno/codec/codec_error.h"
#include "qerno/relay/relay_error.h"
#include "qerno/runtime/error.h"
#include "qerno/session/session_error.h"

namespace qerno::peer {

// The kinds of PeerError; the variant order is fixed.
struct PeerErrorKinds {
  // A record failed to send or to open, or a side sent what it must not.
  struct Session {
    session::SessionError error;
    bool operator==(const Session&) const = default;
  };
  // The screen source failed; also a BackendFactory that could not make one.
  struct Capture {
    capture::CaptureError error;
    bool operator==(const Capture&) const = default;
  };
  // A frame could not be encoded.
  struct Codec {
    codec::CodecError error;
    bool operator==(const Codec&) const = default;
  };
  // The relay client failed.
  struct Relay {
    relay::RelayError error;
    bool operator==(const Relay&) const = default;
  };
  // A job on the blocking pool failed or was cancelled, or a shared lock was
  // found poisoned: "a worker thread failed".
  struct Worker {
    bool operator==(const Worker&) const = default;
  };
};

class PeerError : public PeerErrorKinds,
                  public runtime::ErrorVariant<PeerErrorKinds::Session, PeerErrorKinds::Capture,
                                               PeerErrorKinds::Codec, PeerErrorKinds::Relay,
                                               PeerErrorKinds::Worker> {
 public:
  using ErrorVariant::ErrorVariant;

  static PeerError session(session::SessionError error) { return Session{std::move(error)}; }
  static PeerError capture(capture::CaptureError error) { return Capture{std::move(error)}; }
  static PeerError codec(codec::CodecError error) { return Codec{std::move(error)}; }
  static PeerError relay(relay::RelayError error) { return Relay{std::move(error)}; }
  static PeerError worker() { return Worker{}; }

  // The inner error's text, or "a worker thread failed".
  std::string message() const;
};

}  // namespace qerno::peer
