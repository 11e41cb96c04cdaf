/*
 * Checks asset serving at three levels: whole embedded tables against the build output on disk,
 * single requests against the fixture table, and policy strings on their own. The expected script
 * and style hashes are recomputed here with libsodium from the served or literal text, so they do
 * not depend on the values stored in the table. The table tests read the build output directories
 * while they run, so these must still exist and match what was embedded.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/app_context.hpp"

namespace fs = std::filesystem;
using shell::assets::AssetTable;
using shell::assets::serve;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the source form that a Content-Security-Policy expects: standard Base64 with padding,
// inside single quotes. The length macro already counts the terminating zero, so the buffer can be
// turned into a string directly.
std::string hash_source(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::string header(const shell::assets::Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  // A missing header and an empty one look the same to the caller; the tests below use the empty
  // result to mean that the header is absent.
  return "";
}

const std::string kPolicy(config::kContentSecurityPolicy);

struct TableCase {
  const char* name;
  // Kept as a function pointer, so the table is fetched inside each test and not while the test
  // cases are being registered.
  const AssetTable& (*table)();
  const char* dist;
};

// GoogleTest finds this overload through the argument's namespace and shows the short name in
// failure messages in place of the struct's raw bytes.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class EmbeddedTable : public ::testing::TestWithParam<TableCase> {};

// Every file of the build output is in the table and served byte for byte;
// nothing else is in it.
TEST_P(EmbeddedTable, ServesEveryFileExactly) {
  const auto& p = GetParam();
  const AssetTable& table = p.table();
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(p.dist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string path = "/";
    // Turns a disk path into a request path: the file assets/app.js under the output directory
    // becomes "/assets/app.js", with forward slashes on every platform.
    path += e.path().lexically_relative(p.dist).generic_string();
    auto r = serve(table, kPolicy, path);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, read_file(e.path())) << path;
    EXPECT_EQ(header(r, "Content-Type"), r.mime) << path;
  }
  // Each file on disk was found above, so equal counts mean that the table holds no entry beyond
  // them.
  EXPECT_EQ(table.assets.size(), files);
}

// Each script file's hash is allowed on every page, and equals the SHA-256 of
// the script as served.
TEST_P(EmbeddedTable, ScriptHashesMatchServedScripts) {
  const auto& p = GetParam();
  const AssetTable& table = p.table();
  std::vector<std::string> expected;
  for (const auto& a : table.assets) {
    if (a.path.ends_with(".js")) expected.push_back(hash_source(serve(table, kPolicy, a.path).body));
  }
  ASSERT_FALSE(expected.empty());
  std::vector<std::string> actual(table.script_hashes.begin(), table.script_hashes.end());
  // Compares the lists as a whole, so the stored hashes must also follow the order of the assets
  // in the table.
  EXPECT_EQ(actual, expected);
  // A SHA-256 digest has 32 bytes, which is 44 characters in Base64; the 8 characters of the
  // opening quote and "sha256-" and the closing quote make 53.
  for (const auto& h : actual) EXPECT_EQ(h.size(), 53u);

  auto page = serve(table, kPolicy, "/index.html");
  std::string csp = header(page, "Content-Security-Policy");
  for (const auto& h : expected) EXPECT_NE(csp.find("script-src 'self' " + h), std::string::npos) << csp;
}

// The generator's string becomes part of the test name, so a case name may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tables, EmbeddedTable,
                         ::testing::Values(TableCase{"product", &pelorine_product_assets, PELORINE_PRODUCT_DIST},
                                           TableCase{"fixture", &pelorine_fixture_assets, PELORINE_FIXTURE_DIST}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AssetServing, ContentTypesFromSignatureThenExtension) {
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"/index.html", "text/html"},     {"/assets/app.js", "text/javascript"},
      {"/assets/app.css", "text/css"},  {"/assets/font.woff2", "application/font-woff"},
      {"/audio/loop.m4a", "audio/m4a"},
  };
  for (const auto& c : cases) {
    auto r = serve(pelorine_fixture_assets(), kPolicy, c.path);
    ASSERT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.mime, c.mime) << c.path;
    EXPECT_EQ(header(r, "Content-Type"), c.mime) << c.path;
    // Both sides are booleans: the policy header must be missing exactly when the type is not
    // HTML.
    EXPECT_EQ(header(r, "Content-Security-Policy").empty(), r.mime != "text/html") << c.path;
  }
  using shell::assets::content_type;
  // The explicit length is needed because the text contains a zero byte, at which a plain literal
  // would be cut short. The font signature wins over the .js extension.
  EXPECT_EQ(content_type("/misnamed.js", std::string("wOF2\0\1", 6)), "application/font-woff");
  // The literal is split after \x20 because the "f" that follows is a hex digit and would be read
  // as part of the escape. Four bytes plus "ftypM4A " make 12, just the minimum that the signature
  // check accepts.
  EXPECT_EQ(content_type("/a.bin", std::string("\0\0\0\x20"
                                               "ftypM4A ",
                                               12)),
            "audio/m4a");
  EXPECT_EQ(content_type("/a.bin", "plain"), "application/octet-stream");
}

TEST(AssetServing, PagePolicyCarriesTheBundleHash) {
  const auto& table = pelorine_fixture_assets();
  std::string bundle = serve(table, kPolicy, "/assets/app.js").body;
  auto page = serve(table, kPolicy, "/index.html");
  // The hash goes to the end of the existing script-src and the other directives keep their place.
  // style-src stays unchanged because this page has no inline style hashes.
  EXPECT_EQ(header(page, "Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self' " + hash_source(bundle) +
                "; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  // A bundle changed after the table was built no longer matches.
  bundle[0] ^= 1;
  // One flipped bit gives a different digest, which the header does not contain.
  EXPECT_EQ(header(page, "Content-Security-Policy").find(hash_source(bundle)), std::string::npos);
}

TEST(AssetServing, InlineScriptsAndStylesAreHashedPerPage) {
  const auto& table = pelorine_fixture_assets();
  auto page = serve(table, kPolicy, "/inline.html");
  std::string csp = header(page, "Content-Security-Policy");
  // Only the hash itself is searched for, because the hashes of the script files stand between
  // 'self' and the inline one.
  EXPECT_NE(csp.find(hash_source("document.title = 'inline-ran';")), std::string::npos) << csp;
  EXPECT_NE(csp.find("style-src 'self' " + hash_source("body { margin: 0; }")), std::string::npos) << csp;
  // The other page gets neither.
  std::string index_csp = header(serve(table, kPolicy, "/index.html"), "Content-Security-Policy");
  EXPECT_EQ(index_csp.find(hash_source("document.title = 'inline-ran';")), std::string::npos);
}

TEST(AssetServing, UnknownPathsAreNotFound) {
  // Paths are compared byte for byte: no index page for "/", no case folding, no resolving of
  // "..", no removal of a query. A caller has to pass the path in the exact form stored in the
  // table.
  for (const char* path : {"/", "", "index.html", "/index.html/", "/INDEX.HTML", "/assets/../index.html",
                           "//index.html", "/assets/app.js?x", "/missing.js", "/assets"}) {
    auto r = serve(pelorine_fixture_assets(), kPolicy, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.body.empty()) << path;
    EXPECT_TRUE(r.headers.empty()) << path;
  }
}

TEST(AssetServing, DamagedStreamIsAnErrorNotATruncatedFile) {
  static const unsigned char garbage[] = {0xff, 0x00, 0x12, 0x34};
  const shell::assets::Asset assets[] = {{"/x.js", {garbage, sizeof garbage}, 10}};
  // The table only refers to the local array, which therefore has to live until serve() returns.
  AssetTable table{assets, {}, {}};
  auto r = serve(table, kPolicy, "/x.js");
  EXPECT_EQ(r.status, 500);
  // The body was sized to 10 bytes before decoding, so it is empty only because the failure path
  // clears it.
  EXPECT_TRUE(r.body.empty());
}

TEST(PolicyWithHashes, AddsToExistingDirectiveOrDerivesFromDefault) {
  using shell::assets::policy_with_hashes;
  const std::string_view h[] = {"'sha256-a'", "'sha256-b'"};
  EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src 'self'", h, {}),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'");
  // Without script-src the new directive keeps default-src's sources, so the
  // hashes never loosen the policy.
  EXPECT_EQ(policy_with_hashes("default-src 'self'; object-src 'none'", h, {}),
            "default-src 'self'; object-src 'none'; script-src 'self' 'sha256-a' 'sha256-b'");
  EXPECT_EQ(policy_with_hashes("default-src 'self'; style-src 'self'", {}, h),
            "default-src 'self'; style-src 'self' 'sha256-a' 'sha256-b'");
  // With nothing to add, the policy is still split and joined again. The result equals the
  // constant only while that is written with "; " between directives and no semicolon at the end.
  EXPECT_EQ(policy_with_hashes(config::kContentSecurityPolicy, {}, {}), kPolicy);
}

}  // namespace
