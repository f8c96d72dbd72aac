// The one shape every component's error takes: a plain value holding exactly
// one of a fixed list of kinds, each a small struct with the details of that
// failure. An error type derives its accessors from ErrorVariant and adds a
// named factory per kind and message(), its fixed English text:
//
//   struct ThingErrorKinds {
//     struct Broken { std::string text; bool operator==(const Broken&) const = default; };
//     struct Gone { bool operator==(const Gone&) const = default; };
//   };
//   class ThingError : public ThingErrorKinds,
//                      public runtime::ErrorVariant<ThingErrorKinds::Broken, ThingErrorKinds::Gone>
//                      {
//    public:
//     using ErrorVariant::ErrorVariant;
//     static ThingError broken(std::string text) { return Broken{std::move(text)}; }
//     static ThingError gone() { return Gone{}; }
//     std::string message() const;
//   };
//
//   if (error.is<ThingError::Gone>()) ...
//   if (const auto* broken = error.get_if<ThingError::Broken>()) ...
//
// The kinds live in a separate struct only so that the base can name them;
// deriving from it keeps the spelling ThingError::Broken. An error that
// wraps another keeps the inner error whole, and its message() shows the
// inner one's text. Values, freely copied; no shared state.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace qerno::runtime {

template <class... Kinds>
class ErrorVariant {
 public:
  using Variant = std::variant<Kinds...>;

  // Implicit on purpose: a kind reads as the error it makes.
  template <class Kind>
  requires(std::is_same_v<std::remove_cvref_t<Kind>, Kinds> || ...)
      ErrorVariant(Kind&& kind)  // NOLINT(google-explicit-constructor)
      : variant_(std::forward<Kind>(kind)) {}

  template <class Kind>
  bool is() const noexcept {
    return std::holds_alternative<Kind>(variant_);
  }
  // The kind's details, or null when the error is of another kind.
  template <class Kind>
  const Kind* get_if() const noexcept {
    return std::get_if<Kind>(&variant_);
  }
  const Variant& variant() const noexcept { return variant_; }

  bool operator==(const ErrorVariant&) const = default;

 private:
  Variant variant_;
};

}  // namespace qerno::runtime
