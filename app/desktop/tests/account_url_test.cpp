#include "qerno/desktop/account_url.h"

#include "qerno/desktop/account_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qerno::desktop {
namespace {

enum class Outcome { Base, Invalid, Scheme };

struct Case {
  std::string_view input;
  Outcome outcome;
  std::string_view base;  // for Outcome::Base
};

const std::string kInvalid = std::string(kInvalidBaseTextPrefix) + "https://qernomail.com";

// Inputs as typed and the origin they give, or the text that refuses them.
// The left column is what a user or a developer override might hold; the
// right column is what the URL Standard's parser and the address rules make
// of it.
constexpr Case kGolden[] = {
    // Blank: the default address, not parsed.
    {"", Outcome::Base, "https://qernomail.com"},
    {" \t\u00A0\u3000", Outcome::Base, "https://qernomail.com"},
    // Scheme and host lower-cased, default port and trailing slash dropped.
    {"HTTPS://Example.COM:443/", Outcome::Base, "https://example.com"},
    {"https://example.com", Outcome::Base, "https://example.com"},
    {"https://example.com:8443", Outcome::Base, "https://example.com:8443"},
    {"https://example.com:08443/", Outcome::Base, "https://example.com:8443"},
    {"https://example.com:/", Outcome::Base, "https://example.com"},
    {"https://example.com.", Outcome::Base, "https://example.com."},
    {"  https://example.com/  ", Outcome::Base, "https://example.com"},
    // Tabs and newlines vanish anywhere; C0 controls at the ends go.
    {"ht\ttps://exa\nmple.com\r/", Outcome::Base, "https://example.com"},
    {"\x01https://example.com\x1F", Outcome::Base, "https://example.com"},
    // Backslashes and extra slashes after a special scheme.
    {"https:\\\\example.com\\", Outcome::Base, "https://example.com"},
    {"https:///example.com", Outcome::Base, "https://example.com"},
    {"https:example.com", Outcome::Base, "https://example.com"},
    {"https:/\\/\\example.com", Outcome::Base, "https://example.com"},
    // Dot segments that leave the root.
    {"https://example.com/a/..", Outcome::Base, "https://example.com"},
    {"https://example.com/.", Outcome::Base, "https://example.com"},
    {"https://example.com/%2E%2e/", Outcome::Base, "https://example.com"},
    {"https://example.com/a/../b", Outcome::Invalid, ""},
    {"https://example.com//", Outcome::Invalid, ""},
    // Hosts: percent-decoding, IDNA, IPv4 number forms, IPv6.
    {"https://ex%61mple.com", Outcome::Base, "https://example.com"},
    {"https://B\u00FCcher.de", Outcome::Base, "https://xn--bcher-kva.de"},
    {"https://%C3%BC.example", Outcome::Base, "https://xn--tda.example"},
    {"https://XN--BCHER-KVA.de", Outcome::Base, "https://xn--bcher-kva.de"},
    {"https://xn--a.com", Outcome::Invalid, ""},
    {"https://ex%2Fample.com", Outcome::Invalid, ""},
    {"https://ex%ample.com", Outcome::Invalid, ""},
    {"https://exa mple.com", Outcome::Invalid, ""},
    {"https://exa<mple.com", Outcome::Invalid, ""},
    {"http://0x7f.1", Outcome::Base, "http://127.0.0.1"},
    {"http://127.1", Outcome::Base, "http://127.0.0.1"},
    {"http://2130706433", Outcome::Base, "http://127.0.0.1"},
    {"http://0177.0.0.1", Outcome::Base, "http://127.0.0.1"},
    {"http://127.0.0.1.", Outcome::Base, "http://127.0.0.1"},
    {"https://0x.0x.0", Outcome::Base, "https://0.0.0.0"},
    {"https://192.168.1.256", Outcome::Invalid, ""},
    {"https://1.2.3.4.5", Outcome::Invalid, ""},
    {"https://4294967296", Outcome::Invalid, ""},
    {"https://1.2.3.08", Outcome::Invalid, ""},
    {"https://1..2", Outcome::Invalid, ""},
    {"https://example.1", Outcome::Invalid, ""},
    {"https://example.0x", Outcome::Invalid, ""},
    {"https://1.example", Outcome::Base, "https://1.example"},
    {"http://[::1]", Outcome::Base, "http://[::1]"},
    {"http://[0:0:0:0:0:0:0:1]:8080/", Outcome::Base, "http://[::1]:8080"},
    {"https://[2001:DB8:0:0:1:0:0:1]", Outcome::Base, "https://[2001:db8::1:0:0:1]"},
    {"https://[1:0:0:2:0:0:0:3]", Outcome::Base, "https://[1:0:0:2::3]"},
    {"https://[1:0:2:3:4:5:6:7]", Outcome::Base, "https://[1:0:2:3:4:5:6:7]"},
    {"https://[::ffff:192.168.0.1]", Outcome::Base, "https://[::ffff:c0a8:1]"},
    {"https://[::]", Outcome::Base, "https://[::]"},
    {"https://[1::2::3]", Outcome::Invalid, ""},
    {"https://[1:2:3:4:5:6:7:8:9]", Outcome::Invalid, ""},
    {"https://[::1.2.3]", Outcome::Invalid, ""},
    {"https://[::01.2.3.4]", Outcome::Invalid, ""},
    {"https://[12345::]", Outcome::Invalid, ""},
    {"https://[::1", Outcome::Invalid, ""},
    {"https://[::1]x", Outcome::Invalid, ""},
    // Ports.
    {"https://example.com:65535", Outcome::Base, "https://example.com:65535"},
    {"https://example.com:65536", Outcome::Invalid, ""},
    {"https://example.com:99999999999999999999", Outcome::Invalid, ""},
    {"https://example.com:44a", Outcome::Invalid, ""},
    {"https://:443", Outcome::Invalid, ""},
    {"http://localhost:80", Outcome::Base, "http://localhost"},
    {"http://localhost:8080", Outcome::Base, "http://localhost:8080"},
    {"HTTP://LOCALHOST:8080", Outcome::Base, "http://localhost:8080"},
    {"http://127.0.0.1", Outcome::Base, "http://127.0.0.1"},
    // User info: a name, a password, or both are refused; an empty one is
    // not there at all.
    {"https://example.com:443@evil.com", Outcome::Invalid, ""},
    {"https://user@example.com", Outcome::Invalid, ""},
    {"https://:secret@example.com", Outcome::Invalid, ""},
    {"https://user:secret@example.com", Outcome::Invalid, ""},
    {"https://@example.com", Outcome::Base, "https://example.com"},
    {"https://:@example.com", Outcome::Base, "https://example.com"},
    {"https://user@", Outcome::Invalid, ""},
    // Paths, queries and fragments, even empty ones.
    {"https://example.com/api", Outcome::Invalid, ""},
    {"https://example.com?", Outcome::Invalid, ""},
    {"https://example.com/#", Outcome::Invalid, ""},
    {"https://example.com?a=1#b", Outcome::Invalid, ""},
    // No scheme, or nothing after it.
    {"example.com", Outcome::Invalid, ""},
    {"//example.com", Outcome::Invalid, ""},
    {"1https://example.com", Outcome::Invalid, ""},
    {"https://", Outcome::Invalid, ""},
    {"https:", Outcome::Invalid, ""},
    // Other schemes, and plain HTTP to anything but the three local hosts,
    // get the scheme text, even when the rest would be refused as well.
    {"http://example.com", Outcome::Scheme, ""},
    {"http://192.168.1.10:8080", Outcome::Scheme, ""},
    {"http://localhost.", Outcome::Scheme, ""},
    {"http://[::2]", Outcome::Scheme, ""},
    {"http://user@example.com/api", Outcome::Scheme, ""},
    {"ftp://example.com", Outcome::Scheme, ""},
    {"wss://example.com", Outcome::Scheme, ""},
    {"file:///etc/passwd", Outcome::Scheme, ""},
    {"mailto:user@example.com", Outcome::Scheme, ""},
    {"javascript:alert(1)", Outcome::Scheme, ""},
    {"foo://host:1/x?y#z", Outcome::Scheme, ""},
    // ... unless the parser itself fails first.
    {"foo://ho st", Outcome::Invalid, ""},
    {"foo://host:x", Outcome::Invalid, ""},
    {"ftp://exa%mple.com", Outcome::Invalid, ""},
};

TEST(AccountBase, GoldenTable) {
  for (const auto& c : kGolden) {
    SCOPED_TRACE(std::string(c.input));
    const auto base = account_base(c.input);
    switch (c.outcome) {
      case Outcome::Base:
        ASSERT_TRUE(base.has_value()) << base.error();
        EXPECT_EQ(*base, c.base);
        // An origin is its own base address.
        EXPECT_EQ(account_base(*base), *base);
        break;
      case Outcome::Invalid:
        ASSERT_FALSE(base.has_value()) << *base;
        EXPECT_EQ(base.error(), kInvalid);
        break;
      case Outcome::Scheme:
        ASSERT_FALSE(base.has_value()) << *base;
        EXPECT_EQ(base.error(), kBaseSchemeText);
        break;
    }
  }
}

TEST(AccountBase, InvalidTextNamesTheDefaultAddress) {
  EXPECT_EQ(kInvalid, "Hesap sunucusu adresi geçersiz. Örnek: " + default_account_base());
  EXPECT_EQ(default_account_base(), std::string("https://").append(account_mail_domain));
}

TEST(ParseUrl, KeepsTheParts) {
  const auto url = parse_url("HTTPS://u:p@[::1]:8443/a/./b/../c?q=1#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "f");
  EXPECT_EQ(serialize_origin(*url), "https://[::1]:8443");
}

}  // namespace
}  // namespace qerno::desktop
