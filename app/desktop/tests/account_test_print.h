// How the account tests show a session: never its token.
#pragma once

#include "qerno/desktop/account.h"

#include <ostream>

namespace qerno::desktop {

inline void PrintTo(const Stored& stored, std::ostream* out) {
  *out << "{v " << int{stored.v} << ", " << stored.base << ", " << stored.username << ", token of "
       << stored.token.size() << " bytes}";
}

}  // namespace qerno::desktop
