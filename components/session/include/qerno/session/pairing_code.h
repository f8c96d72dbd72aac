// Pairing codes: the one-time secret a host shows to its user and a viewer's
// user types in to sign in in code mode. The code never travels on the wire;
// its eight bytes are the key-exchange password, so both ends must hold
// byte-identical texts.
//
// Pure functions; safe to call from several threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "qerno/proto/names.h"
#include "qerno/session/random.h"

namespace qerno::session {

// The characters a code is made of, in draw order: the digits 2 to 9 and the
// letters A to Z without I, L and O (nothing that reads like another).
inline constexpr std::string_view CODE_ALPHABET = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr std::size_t kCodeChars = 8;

// A fresh code of kCodeChars characters, each uniform over CODE_ALPHABET and
// independent of the others, drawn from `random` (the system source unless a
// test passes its own).
std::string generate_code(const RandomSource& random = os_random);

// The canonical code in what a user typed: every U+0020 space and U+002D
// hyphen-minus dropped, a-z upper-cased. None unless exactly kCodeChars
// alphabet characters remain; any other character (tabs, other dashes, 0, 1,
// non-ASCII letters) makes the input unacceptable.
std::optional<std::string> normalize_code(std::string_view input);

// The shown form of a code: "2345ABCD" -> "2345-ABCD".
using proto::display_code;

}  // namespace qerno::session
