/*
 * Follows a request path until it becomes stored bytes and a content type: escapes are decoded, a
 * file is looked up, the page shell stands in where no file matches, and the type comes from the
 * extension or the bytes. Expected contents are read back through lookup on the same table, so a
 * case fails when the resolved path and the resolved bytes disagree. The script hashes are
 * recomputed from the files they name. The last test alone reads the table built into the program.
 */
#include <gtest/gtest.h>

#include <string>

#include "assets/assets.hpp"
#include "assets/embedded.hpp"
#include "lib/encoding.hpp"

namespace orvane::assets::fixture {
const AssetTable& table();
std::span<const ScriptHash> script_hashes();
}  // namespace orvane::assets::fixture

namespace orvane::assets {
namespace {

struct ResolveCase {
    const char* request;
    const char* served;
};

TEST(AssetResolution, RequestPathsServeTheirFileOrThePageShell) {
    const ResolveCase cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/settings/", "/index.html"},  // a route, not a file
        {"/settings", "/index.html"},
        {"/account", "/index.html"},
        {"/media/hey-orvane%2Dlogin-dark.webp", "/media/hey-orvane-login-dark.webp"},
        {"/_app/immutable/index-Zz99Yy00.css", "/index.html"},  // an unknown hashed file
        {"/_app/immutable/entry-Ab12Cd34.js", "/_app/immutable/entry-Ab12Cd34.js"},
        {"/about", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/%ZZ", "/index.html"},  // a malformed escape stays as written
        {"/media/%FF", "/index.html"},  // not UTF-8 after decoding
    };
    for (const auto& c : cases) {
        auto resolved = resolve(fixture::table(), c.request);
        ASSERT_TRUE(resolved) << c.request;
        EXPECT_EQ(resolved->path, c.served) << c.request;
        // An expected path that the fixture lacks fails here in value(), so a mistyped case cannot
        // pass as two absent files.
        EXPECT_EQ(resolved->bytes, fixture::table().lookup(c.served).value()) << c.request;
    }
}

TEST(AssetResolution, IdenticalFilesShareOneStoredCopy) {
    const StoredAsset* favicon = fixture::table().find("/favicon.png");
    const StoredAsset* icon = fixture::table().find("/orvane-app-icon-64.png");
    ASSERT_TRUE(favicon && icon);
    // Compares addresses, not contents: both entries must point at the same stored bytes.
    EXPECT_EQ(favicon->data, icon->data);
    EXPECT_EQ(fixture::table().lookup("/favicon.png"), fixture::table().lookup("/orvane-app-icon-64.png"));
    // Two failed lookups would compare equal above, so this also reads the contents: bytes 1 to 3
    // of a PNG signature, after the leading 0x89.
    EXPECT_EQ(fixture::table().lookup("/favicon.png")->substr(1, 3), "PNG");
}

TEST(AssetResolution, StoredFilesThatDoNotDecompressCountAsAbsent) {
    static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13};
    // A table whose page shell is stored raw (not a brotli stream) has nothing to fall back on.
    const StoredAsset broken[] = {{"/index.html", garbage, sizeof garbage},
                                  {"/settings.html", garbage, sizeof garbage}};
    const AssetTable table{broken};
    EXPECT_FALSE(table.lookup("/index.html"));
    // Both the route's own file and the page shell are stored here, yet neither decompresses, so
    // the fallback ends with no answer instead of raw bytes.
    EXPECT_FALSE(resolve(table, "/settings"));
    EXPECT_FALSE(resolve(table, "/"));
    EXPECT_FALSE(table.lookup("/missing"));
}

TEST(AssetResolution, PercentDecodingIsLossy) {
    EXPECT_EQ(percent_decode_lossy("/a%20b%2fc"), "/a b/c");
    EXPECT_EQ(percent_decode_lossy("/100%"), "/100%");
    // E2 82 is the start of a three-byte sequence that breaks off; the pair becomes one U+FFFD (EF
    // BF BD), not one for each byte.
    EXPECT_EQ(percent_decode_lossy("/%e2%82"), "/\xEF\xBF\xBD");
}

TEST(AssetContentTypes, FollowTheExtensionThenTheBytes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/_app/immutable/entry-Ab12Cd34.js", "text/javascript"},
        {"/_app/immutable/index-Ef56Gh78.css", "text/css"},
        {"/_app/version.json", "application/json"},
        {"/favicon.png", "image/png"},
        {"/media/hey-orvane-login-dark.webp", "image/webp"},
        {"/blob", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        const std::string bytes = fixture::table().lookup(path).value();
        EXPECT_EQ(content_type(path, bytes), type) << path;
    }
    // With no bytes to inspect, the upper-case extension alone must decide; the next check has no
    // extension, so the PNG signature must.
    EXPECT_EQ(content_type("/IMAGE.PNG", ""), "image/png");
    EXPECT_EQ(content_type("/noext", "\x89PNG\r\n\x1a\n...."), "image/png");
}

TEST(ScriptHashes, OnePerScriptUnderAppWithTheDigestOfItsBytes) {
    const auto hashes = fixture::script_hashes();
    // Stops the test on a wrong count, because the last check indexes the first entry.
    ASSERT_EQ(hashes.size(), 2u);  // env.js and the entry module; the stylesheet has none
    for (const auto& hash : hashes) {
        const std::string bytes = fixture::table().lookup(hash.path).value();
        EXPECT_EQ(hash.hash, "'sha256-" + encoding::base64(encoding::sha256(bytes)) + "'") << hash.path;
    }
    // The loop uses the project's own digest and base64 helpers on one side; this fixed text also
    // catches an error in those helpers, and pins which script comes first.
    EXPECT_EQ(hashes[0].hash, "'sha256-PFiLdc3lIpkAIqcK3hezpttwaPaFrEy4sxoQT34lhwY='");  // "export const env={}"
}

TEST(EmbeddedPage, HoldsThePageShellTheIconsAndTheScriptHashes) {
    const AssetTable& table = embedded::table();
    auto shell = table.lookup("/index.html");
    ASSERT_TRUE(shell);
    EXPECT_NE(shell->find("<title>Hey Orvane</title>"), std::string::npos);
    EXPECT_EQ(table.lookup("/favicon.png"), table.lookup("/orvane-app-icon-64.png"));
    ASSERT_TRUE(table.lookup("/media/hey-orvane-login-dark.webp"));
    EXPECT_EQ(resolve(table, "/media/hey-orvane%2Dlogin-dark.webp")->bytes,
              table.lookup("/media/hey-orvane-login-dark.webp"));
    std::size_t scripts = 0;
    for (auto path : table.paths()) {
        EXPECT_TRUE(table.lookup(path)) << path;
        if (path.rfind("/_app/", 0) == 0 && path.ends_with(".js")) ++scripts;
    }
    // Compares counts, so a script added to the embedded page without a hash, or a hash left
    // behind by a removed script, shows up here.
    EXPECT_EQ(embedded::script_hashes().size(), scripts);
}

}  // namespace
}  // namespace orvane::assets
