#include "app/page_assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace quelbrin {
namespace {

std::vector<std::uint8_t> pack(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-image";

// A table shaped like the real one, plus entries that exercise the ".html" and
// "/index.html" steps and content sniffing.
class FixtureTable {
 public:
  FixtureTable() {
    add("/index.html", "<html>page</html>");
    add("/main.js", "console.log(1)");
    add("/styles.css", "body{}");
    add("/quel-brin.png", kPng);
    add("/about.html", "<html>about</html>");
    add("/docs/index.html", "<html>docs</html>");
    add("/logo.bin", kPng);
  }
  std::span<const PageAsset> table() const { return entries_; }

 private:
  void add(std::string_view key, std::string_view text) {
    blobs_.push_back(pack(text));
    entries_.push_back(PageAsset{key, blobs_.back()});
  }
  std::deque<std::vector<std::uint8_t>> blobs_;
  std::vector<PageAsset> entries_;
};

TEST(PageAssets, RequestPathsResolveByTheLookupSteps) {
  FixtureTable fixture;
  PageAssets assets(fixture.table());
  struct Case {
    std::string_view request;
    std::string_view key;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/main.js", "/main.js"},
      {"/main.js/", "/main.js"},            // one trailing slash is dropped
      {"/%6Dain%2Ejs", "/main.js"},         // percent-decoded before the lookup
      {"/about", "/about.html"},            // path + ".html"
      {"/docs", "/docs/index.html"},        // path + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/settings", "/index.html"},         // unknown: the page
      {"/MAIN.JS", "/index.html"},          // keys are case-sensitive
      {"/../main.js", "/index.html"},       // no path arithmetic: simply not a key
      {"/main%zz.js", "/index.html"},       // a broken escape names nothing
      {"/main.js%00", "/index.html"},
      {"//", "/index.html"},
  };
  for (const auto& c : cases) {
    auto key = assets.resolve(c.request);
    ASSERT_TRUE(key.has_value()) << c.request;
    EXPECT_EQ(*key, c.key) << "request " << c.request;
  }
}

TEST(PageAssets, ServesDecodedBodiesWithTypesAndPolicyOnHtmlOnly) {
  FixtureTable fixture;
  PageAssets assets(fixture.table());
  struct Case {
    std::string_view request;
    std::string_view type;
    bool html;
  };
  const Case cases[] = {
      {"/", "text/html", true},
      {"/settings", "text/html", true},  // answered by the page, so served as the page
      {"/main.js", "text/javascript", false},
      {"/styles.css", "text/css", false},
      {"/quel-brin.png", "image/png", false},
      {"/logo.bin", "image/png", false},  // recognised from its content
  };
  for (const auto& c : cases) {
    auto r = assets.serve(c.request);
    ASSERT_TRUE(r.ok()) << c.request << ": " << r.error();
    EXPECT_EQ(r->content_type, c.type) << c.request;
    EXPECT_EQ(r->content_security_policy.has_value(), c.html) << c.request;
  }
  auto page = assets.serve("/nowhere");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->body, "<html>page</html>");
  EXPECT_EQ(*page->content_security_policy,
            "default-src 'self'; img-src 'self' data:; connect-src 'self' ws: wss: https:; "
            "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(assets.serve("/main.js")->body, "console.log(1)");
}

TEST(PageAssets, MissingPageOrCorruptStreamIsAnError) {
  PageAssets empty(std::span<const PageAsset>{});
  EXPECT_FALSE(empty.serve("/").ok());

  const std::uint8_t garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  const PageAsset broken[] = {{"/index.html", garbage}};
  auto r = PageAssets(broken).serve("/");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("/index.html"), std::string::npos);
}

TEST(BrotliDecode, RejectsTruncatedTrailingAndOversizedStreams) {
  auto packed = pack(std::string(5000, 'x') + "end");
  ASSERT_EQ(*brotli_decode(packed), std::string(5000, 'x') + "end");

  auto truncated = std::span<const std::uint8_t>(packed).first(packed.size() / 2);
  EXPECT_FALSE(brotli_decode(truncated).ok());

  auto trailing = packed;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decode(trailing).ok());

  EXPECT_FALSE(brotli_decode(packed, 1000).ok());
  EXPECT_TRUE(brotli_decode(pack("")).ok());
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(percent_decode("%41%62c"), "Abc");
  EXPECT_EQ(percent_decode("a+b%20c"), "a+b c");
  EXPECT_EQ(percent_decode("%c3%bc"), "\xc3\xbc");
  for (std::string_view bad : {"%", "%4", "%zz", "abc%", "%%41"}) {
    EXPECT_FALSE(percent_decode(bad).has_value()) << bad;
  }
}

TEST(EmbeddedPage, HoldsTheFourFilesAndEachDecodes) {
  auto table = embedded_page_assets();
  std::vector<std::string_view> keys;
  for (const auto& a : table) keys.push_back(a.path);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"/index.html", "/main.js", "/quel-brin.png", "/styles.css"}));

  PageAssets assets;
  auto page = assets.serve("/");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_NE(page->body.find("/main.js"), std::string::npos);
  auto script = assets.serve("/main.js");
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_NE(script->body.find("window.quelbrin"), std::string::npos);
  EXPECT_EQ(assets.serve("/quel-brin.png")->content_type, "image/png");
  EXPECT_EQ(assets.serve("/styles.css")->content_type, "text/css");
}

}  // namespace
}  // namespace quelbrin
