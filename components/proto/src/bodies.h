// Body encoders and decoders of every enveloped message type, over the
// compact Writer and Reader, which walk each struct's one field list (the
// Fields specialisations in peer_body.cpp and relay_body.cpp). Used by the
// envelope only.
#pragma once

#include "compact.h"
#include "qerno/proto/peer_message.h"
#include "qerno/proto/relay_message.h"
#include "qerno/proto/signin_message.h"

namespace qerno::proto::bodies {

void write(compact::Writer& w, const PeerMessage& message);
void read(compact::Reader& r, PeerMessage& message);
void write(compact::Writer& w, const ToRelay& message);
void read(compact::Reader& r, ToRelay& message);
void write(compact::Writer& w, const FromRelay& message);
void read(compact::Reader& r, FromRelay& message);
void write(compact::Writer& w, const SignInHello& message);
void read(compact::Reader& r, SignInHello& message);
void write(compact::Writer& w, const SaltMessage& message);
void read(compact::Reader& r, SaltMessage& message);

}  // namespace qerno::proto::bodies
