#include "qerno/desktop/account_reply.h"

#include <algorithm>
#include <array>
#include <exception>

namespace qerno::desktop {
namespace {

constexpr std::uint16_t kNoContent = 204;
constexpr std::uint16_t kFirstSuccess = 200;
constexpr std::uint16_t kLastSuccess = 299;
constexpr unsigned char kFirstVisible = 0x20;
constexpr unsigned char kLastVisible = 0x7E;
// nlohmann's lexer skips a UTF-8 byte order mark at the start and may take a
// NUL byte for the end of the input; neither belongs in JSON text, so both
// are refused before parsing.
constexpr std::array<std::uint8_t, 3> kByteOrderMark = {0xEF, 0xBB, 0xBF};

// A SAX pass that only checks the nesting depth: nlohmann's own DOM parser
// follows nesting as deep as the stack allows. Values are accepted as they
// come; the DOM parse that follows does the rest.
class DepthCheck {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return enter(); }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return enter(); }
  bool end_array() { return leave(); }
  bool key(string_t&) { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    return false;
  }

 private:
  bool enter() {
    if (depth_ >= kMaxReplyDepth) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
};

bool is_success(std::uint16_t status) {
  return status >= kFirstSuccess && status <= kLastSuccess;
}

}  // namespace

std::optional<nlohmann::json> read_reply_json(std::span<const std::uint8_t> body) {
  if (body.size() >= kByteOrderMark.size() &&
      std::equal(kByteOrderMark.begin(), kByteOrderMark.end(), body.begin())) {
    return std::nullopt;
  }
  if (std::find(body.begin(), body.end(), std::uint8_t{0}) != body.end()) {
    return std::nullopt;
  }
  try {
    DepthCheck check;
    if (!nlohmann::json::sax_parse(body.begin(), body.end(), &check,
                                   nlohmann::json::input_format_t::json, true)) {
      return std::nullopt;
    }
    return nlohmann::json::parse(body.begin(), body.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> keep_retry_after(std::optional<std::string_view> value) {
  if (!value) {
    return std::nullopt;
  }
  const bool plain = std::all_of(value->begin(), value->end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= kFirstVisible && byte <= kLastVisible);
  });
  if (!plain) {
    return std::nullopt;
  }
  return std::string(*value);
}

std::expected<std::optional<nlohmann::json>, AccountError> sort_reply(const RawReply& reply) {
  if (reply.body.size() > kMaxReplyBodyBytes) {
    return std::unexpected(AccountError::bad_reply());
  }
  if (reply.status == kNoContent) {
    return std::optional<nlohmann::json>();
  }
  if (!is_success(reply.status)) {
    return std::unexpected(AccountError::from_reply(reply.status, reply.body, reply.retry_after));
  }
  auto value = read_reply_json(reply.body);
  if (!value) {
    return std::unexpected(AccountError::bad_reply());
  }
  return std::optional<nlohmann::json>(std::move(*value));
}

}  // namespace qerno::desktop
