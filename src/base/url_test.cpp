#include "base/url.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* input;
  const char* href;  // nullptr: fails to parse
};

TEST(Url, ParsesAndSerialisesLikeBrowsers) {
  const Case cases[] = {
      {"https://example.com", "https://example.com/"},
      {"HTTPS://EXAMPLE.com:443/A?Q#F", "https://example.com/A?Q#F"},
      {"http://localhost:80/", "http://localhost/"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"http://h:0080", "http://h/"},
      {"http://h:/p", "http://h/p"},
      {"  \x01https://h/\t a\nb\r  ", "https://h/%20ab"},
      {"https:h/p", "https://h/p"},
      {"https:\\\\h\\a\\b", "https://h/a/b"},
      {"https:///h", "https://h/"},
      {"https://h/a/./b/../c/%2e%2E/d", "https://h/a/d"},
      {"https://h/a/..", "https://h/"},
      {"https://h/a/.", "https://h/a/"},
      {"https://h/ä b<>", "https://h/%C3%A4%20b%3C%3E"},
      {"https://h/?a b'\"#x y`", "https://h/?a%20b%27%22#x%20y%60"},
      {"https://h/%zz", "https://h/%zz"},
      {"https://u:p@h/", "https://u:p@h/"},
      {"https://u@h/", "https://u@h/"},
      {"https://:p@h/", "https://:p@h/"},
      {"https://@h/", "https://h/"},
      {"https://a@b:c@h/", "https://a%40b:c@h/"},
      {"https://a b@h/", "https://a%20b@h/"},
      {"https://[::1]:8443/", "https://[::1]:8443/"},
      {"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/"},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
      {"https://[1:2:3:4:5:6:7:8]/", "https://[1:2:3:4:5:6:7:8]/"},
      // The socket schemes, with their default ports.
      {"WSS://H:443/v1/pools/p/connect", "wss://h/v1/pools/p/connect"},
      {"ws://localhost:80", "ws://localhost/"},
      {"ws://127.0.0.1:443/", "ws://127.0.0.1:443/"},
      {"https://a.b-c_d.example./", "https://a.b-c_d.example./"},
      {"https://1.2.3.4.example/", "https://1.2.3.4.example/"},
      {"https://255.255.255.255/", "https://255.255.255.255/"},
      // Not reproduced exactly, so refused.
      {"https://127.1/", nullptr},
      {"https://0x7f.0.0.1/", nullptr},
      {"https://127.0.0.010/", nullptr},
      {"https://256.0.0.1/", nullptr},
      {"https://1.2.3.4./", nullptr},
      {"https://h.123/", nullptr},
      {"https://h.0x/", nullptr},
      {"https://ex%41mple.com/", nullptr},
      {"https://exämple.com/", nullptr},
      {"https://xn--nxasmq6b.example/", nullptr},
      // Malformed.
      {"", nullptr},
      {"example.com", nullptr},
      {"1https://h/", nullptr},
      {"ftp://h/", nullptr},
      {"file:///h/", nullptr},
      {"https://", nullptr},
      {"https:///", nullptr},
      {"https://u@/", nullptr},
      {"https://h:65536/", nullptr},
      {"https://h:8x/", nullptr},
      {"https://h:-1/", nullptr},
      {"https://a<b/", nullptr},
      {"https://a^b/", nullptr},
      {"https://[::1/", nullptr},
      {"https://[::1::2]/", nullptr},
      {"https://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"https://[1:2:3]/", nullptr},
      {"https://[::1.2.3]/", nullptr},
      {"https://[::01.2.3.4]/", nullptr},
      {"https://[g::]/", nullptr},
      {"https://h/\xff", nullptr},
  };
  for (const auto& c : cases) {
    auto url = base::url::parse(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.input << " -> " << url->href();
    } else {
      ASSERT_TRUE(url.has_value()) << c.input;
      EXPECT_EQ(url->href(), c.href) << c.input;
    }
  }
}

TEST(Url, ExposesItsParts) {
  auto url = base::url::parse("HTTP://User:Pa%20ss@LocalHost:8080/a/b?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "Pa%20ss");
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->host, "localhost");
  EXPECT_EQ(url->host_kind, base::url::HostKind::Domain);
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "top");
  EXPECT_EQ(url->origin(), "http://localhost:8080");

  auto bare = base::url::parse("https://h?#");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->has_credentials());
  EXPECT_EQ(bare->port, std::nullopt);
  EXPECT_EQ(bare->query, "");
  EXPECT_EQ(bare->fragment, "");
  EXPECT_EQ(bare->href(), "https://h/?#");

  EXPECT_EQ(base::url::parse("http://127.0.0.1/")->host_kind, base::url::HostKind::Ipv4);
  EXPECT_EQ(base::url::parse("http://[::1]/")->host_kind, base::url::HostKind::Ipv6);
}

}  // namespace
