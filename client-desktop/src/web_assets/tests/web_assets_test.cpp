/*
 * Checks the table, the server and the routes against the embedded files linked into the test
 * program. The table tests cover order, expansion and sharing between threads; the server tests
 * cover paths, content types and the policy; the route tests cover refusals and the memory cost of
 * answers held together. Several tests name files or page text of the built interface, so a change
 * there can require a change here.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "app_context/app_context.h"
#include "web_assets/asset_server.h"
#include "web_assets/asset_table.h"

namespace corvane::client::web_assets {
namespace {

// Gives the first value under exactly this name, or an empty string, so an absent header and an
// empty one look alike.
std::string header(const AssetResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

TEST(AssetTable, HoldsTheBuiltInterfaceSortedAndExpandable) {
  const auto assets = embedded_assets();
  ASSERT_FALSE(assets.empty());
  std::size_t expanded = 0;
  std::set<std::string_view> folders;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (i > 0) {
      // The strict comparison rules out duplicate paths as well as disorder; find_embedded_asset
      // needs the order for its binary search.
      EXPECT_LT(assets[i - 1].path, assets[i].path);
    }
    EXPECT_EQ(assets[i].path.front(), '/');
    Result<std::string> body = expand_asset(assets[i]);
    ASSERT_TRUE(body) << assets[i].path;
    EXPECT_EQ(body->size(), assets[i].expanded_size);
    expanded += body->size();
    // The folder runs through the second slash: "/assets/a.js" has it at 7, so 8 characters give
    // "/assets/". For "/index.html" find returns npos, npos + 1 wraps to 0, and the name is empty.
    folders.insert(assets[i].path.substr(0, assets[i].path.find('/', 1) + 1));
  }
  EXPECT_EQ(expanded, expanded_total_size());
  for (std::string_view folder : {"/assets/", "/animations/", "/brand/", "/guide/"}) {
    EXPECT_TRUE(folders.contains(folder)) << folder;
  }
  for (std::string_view path :
       {"/index.html", "/animations/dotlottie-player.wasm",
        "/animations/corvane_loading_runtime_raster.lottie",
        "/animations/corvane_loading_runtime_raster_white_bg.lottie",
        "/animations/corvane_logo_render_2x.png", "/brand/cv-ui-icon.png", "/brand/cv-ui-icon-white.png",
        "/brand/cv-tray-template.png", "/guide/workbuddy-model-config.png"}) {
    EXPECT_NE(find_embedded_asset(path), nullptr) << path;
  }
  // A near miss: the search can stop at "/index.html", the next greater path, and only the final
  // equality test turns that into null.
  EXPECT_EQ(find_embedded_asset("/index.htm"), nullptr);
  EXPECT_TRUE(page_script_hashes("/index.html").empty());
}

TEST(AssetTable, AnEntryIsExpandedOnceAndKeptAcrossThreads) {
  const EmbeddedAsset* font = nullptr;
  // The loop variable must be a reference: expanded_body accepts only the address of a table
  // entry, and a by-value variable would leave `font` pointing at a dead copy.
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (asset.path.starts_with("/assets/material-symbols-outlined-")) font = &asset;
  }
  ASSERT_NE(font, nullptr);
  std::vector<const char*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element, so no lock is needed. `i` is captured by value
    // because the loop goes on changing it; a failed expansion leaves the element null.
    threads.emplace_back([&, i] {
      if (auto body = expanded_body(*font)) seen[i] = (*body)->data();
    });
  }
  for (auto& thread : threads) thread.join();
  // Every reader gets the one kept expansion.
  ASSERT_NE(seen[0], nullptr);
  // Equal addresses, not just equal contents, prove that the threads share one string.
  for (const char* data : seen) EXPECT_EQ(data, seen[0]);
  auto again = expanded_body(*font);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->data(), seen[0]);
  EXPECT_EQ((*again)->size(), font->expanded_size);
  // Compares the kept bytes with a fresh expansion, which expand_asset makes on each call.
  EXPECT_EQ(**again, *expand_asset(*font));

  const EmbeddedAsset copy = *font;  // not an entry of the table
  // The copy has the same path and the same compressed bytes, yet its address lies outside the
  // table.
  EXPECT_FALSE(expanded_body(copy));
}

TEST(AssetTable, DamagedBodyIsAnError) {
  const std::uint8_t garbage[] = {0xff, 0x00, 0x12};
  // Unlike expanded_body, expand_asset takes entries from outside the table, so a hand-made one
  // with a recorded size of 10 can be tried.
  const EmbeddedAsset damaged{"/x.js", garbage, 10};
  Result<std::string> body = expand_asset(damaged);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "embedded asset /x.js cannot be expanded");
}

TEST(AssetServer, RootIsTheEntryDocumentWithThePolicy) {
  // Each spelling ends up as "/index.html": "/" and "" by the default, the two with a query or
  // fragment after these are cut off.
  for (std::string_view path : {"/", "", "/index.html", "/?x=1", "/#bridge-token=abc"}) {
    const AssetResponse response = serve_asset(path);
    ASSERT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
    EXPECT_NE(response.body_bytes().find("<div id=\"app\"></div>"), std::string::npos);
    EXPECT_NE(response.body_bytes().find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_NE(response.body_bytes().find("<title>CV Lumaro</title>"), std::string::npos);
    // The policy has no 'unsafe-inline' for scripts, so an inline script would run only if its
    // hash were listed.
    EXPECT_EQ(response.body_bytes().find("<script>"), std::string::npos);
    EXPECT_EQ(header(response, "Content-Security-Policy"), served_content_security_policy());
  }
}

TEST(AssetServer, PolicyIsTheApplicationsWithTheScriptHash) {
  // A SHA-256 digest has 32 bytes, which Base64 writes as 44 characters: 43 from the alphabet and
  // one '=' of padding.
  EXPECT_TRUE(std::regex_match(std::string(global_script_hash()), std::regex("'sha256-[A-Za-z0-9+/]{43}='")));
  // The policy is spelled out in full, so a change to kContentSecurityPolicy must be repeated
  // here. The hash belongs before the ';' that ends script-src.
  EXPECT_EQ(served_content_security_policy(),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'unsafe-eval' " +
                std::string(global_script_hash()) +
                "; connect-src 'self' https: http: ws: wss:; style-src 'self' 'unsafe-inline'; img-src "
                "'self' data: "
                "https:");
  // Without a script-src directive the policy comes back unchanged; no directive is added to hold
  // the hash.
  EXPECT_EQ(policy_with_script_hash("default-src 'self'", "'sha256-x'"), "default-src 'self'");
  EXPECT_EQ(policy_with_script_hash("script-src 'self'", "'sha256-x'"), "script-src 'self' 'sha256-x'");
  EXPECT_EQ(policy_with_script_hash(kContentSecurityPolicy, ""), kContentSecurityPolicy);
}

TEST(AssetServer, ContentTypesAndMissingPaths) {
  const AssetResponse wasm = serve_asset("/animations/dotlottie-player.wasm");
  ASSERT_EQ(wasm.status, 200);
  EXPECT_EQ(wasm.content_type, "application/wasm");
  // The length 4 is needed because the literal starts with a NUL, at which a plain conversion to
  // std::string would stop and give an empty string.
  EXPECT_EQ(wasm.body_bytes().substr(0, 4), std::string("\0asm", 4));
  EXPECT_EQ(wasm.body_bytes().size(),
            find_embedded_asset("/animations/dotlottie-player.wasm")->expanded_size);
  // Only paths ending in ".html" get the policy, so this answer has no further headers.
  EXPECT_TRUE(wasm.headers.empty());

  const AssetResponse lottie = serve_asset("/animations/corvane_loading_runtime_raster.lottie");
  EXPECT_EQ(lottie.content_type, "application/zip");
  // A .lottie file is a ZIP archive, whose first two bytes are "PK"; this agrees with the content
  // type above.
  EXPECT_EQ(lottie.body_bytes().substr(0, 2), "PK");

  struct Case {
    std::string_view path;
    std::string_view type;
  };
  for (const Case& c :
       {Case{"/a.js", "text/javascript; charset=utf-8"}, Case{"/a.css", "text/css; charset=utf-8"},
        Case{"/a.woff2", "font/woff2"}, Case{"/a.woff", "font/woff"}, Case{"/a.png", "image/png"},
        Case{"/a.json", "application/json"}, Case{"/a.bin", "application/octet-stream"}}) {
    EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  }
  // Paths are compared literally: ".." is not resolved, a folder has no listing, the leading slash
  // is required and case counts.
  for (std::string_view missing :
       {"/missing.js", "/../index.html", "/assets/", "index.html", "/INDEX.HTML"}) {
    const AssetResponse response = serve_asset(missing);
    EXPECT_EQ(response.status, 404) << missing;
    EXPECT_EQ(response.body_bytes(), "Not Found");
  }
}

TEST(AssetServer, EveryEntryIsServedWithItsType) {
  std::set<std::string> fonts;
  std::string stylesheet;
  for (const EmbeddedAsset& asset : embedded_assets()) {
    const AssetResponse response = serve_asset(asset.path);
    EXPECT_EQ(response.status, 200) << asset.path;
    EXPECT_EQ(response.content_type, content_type_for(asset.path));
    if (asset.path.ends_with(".woff2") || asset.path.ends_with(".woff"))
      fonts.insert(std::string(asset.path));
    // The text is kept for the font check after the loop; if several paths matched, the last would
    // win.
    if (asset.path.starts_with("/assets/index-") && asset.path.ends_with(".css"))
      stylesheet = response.body_bytes();
  }
  // The font files are exactly those the built stylesheet loads (beside it, in "/assets/"), and
  // it loads none inline: the content security policy admits fonts from the origin only.
  ASSERT_FALSE(stylesheet.empty());
  std::set<std::string> referenced;
  // Group 1 is the file name after "./", with optional quotes around the URL: url(./a.woff2) gives
  // "a.woff2", which becomes "/assets/a.woff2" below.
  const std::regex font_url(R"re(url\((?:"|')?\./([^)"']+\.woff2?)(?:"|')?\))re");
  for (auto it = std::sregex_iterator(stylesheet.begin(), stylesheet.end(), font_url);
       it != std::sregex_iterator(); ++it) {
    referenced.insert("/assets/" + (*it)[1].str());
  }
  // Set equality fails in both directions: for a font that is embedded but not loaded, and for one
  // that is loaded but not embedded.
  EXPECT_EQ(fonts, referenced);
  EXPECT_EQ(stylesheet.find("data:font"), std::string::npos);
  EXPECT_EQ(stylesheet.find("data:application/font"), std::string::npos);
}

}  // namespace
}  // namespace corvane::client::web_assets

#include "testkit/heap_usage.h"
#include "web_assets/asset_routes.h"

namespace corvane::client::web_assets {
namespace {

TEST(AssetRoutes, GetIsServedAndOtherMethodsRefused) {
  net::ServerRequest request;
  request.method = "GET";
  // The query shows that the raw target can be passed on, since serve_asset cuts it.
  request.target = "/?from=test";
  net::ServerResponse page = asset_http_response(request);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.get("Content-Security-Policy"), served_content_security_policy());

  request.target = "/nope";
  EXPECT_EQ(asset_http_response(request).status, 404);

  // "/" exists, so the 405 comes from the method alone, which is tested before the path is looked
  // up.
  request.method = "POST";
  request.target = "/";
  net::ServerResponse refused = asset_http_response(request);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.headers.get("Allow"), "GET");
}

// Every answer for a file of the table sends the file's one kept expansion: answers held at once
// (streams a client does not read) cost no copy each. (Before, each answer copied the file, and
// the main script alone is over 200 KB.)
TEST(AssetRoutes, AnswersForAFileShareItsOneCopy) {
  const EmbeddedAsset* script = nullptr;
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (asset.path.starts_with("/assets/index-") && asset.path.ends_with(".js")) script = &asset;
  }
  ASSERT_NE(script, nullptr);
  net::ServerRequest request;
  request.method = "GET";
  request.target = std::string(script->path);
  const net::ServerResponse first = asset_http_response(request);  // expands and keeps the file
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.body_bytes().size(), script->expanded_size);
  std::vector<net::ServerResponse> held;
  // Room for all 64 answers is taken before the measurement, so growth of the vector does not
  // count in it. Copies of a 200 KB file would add 64 x 200 KB = 12.8 MB.
  held.reserve(64);
  const auto [last, grown] = testkit::with_heap_peak([&] {
    for (int i = 0; i < 64; ++i) held.push_back(asset_http_response(request));
    return held.back().body_bytes();
  });
  EXPECT_EQ(last.data(), first.body_bytes().data());
  // All 64 answers together cost less than one copy of the file.
  EXPECT_LT(grown, script->expanded_size);
}

// The interface takes no request bodies: the head check refuses a request with one (and another
// method) before the server reads a byte of it.
TEST(AssetRoutes, TheHeadCheckRefusesOtherMethodsAndBodies) {
  struct Case {
    std::string method;
    bool body_follows;
    // Empty when the head check should let the request through.
    std::optional<int> refused;
  };
  // The POST has both faults and expects 405, which fixes the order of the two tests; the PUT
  // shows that the method alone is enough for a refusal.
  for (const Case& c : {Case{"GET", false, std::nullopt}, Case{"GET", true, 413}, Case{"POST", true, 405},
                        Case{"PUT", false, 405}}) {
    net::ServerRequest head;
    head.method = c.method;
    head.target = head.path = "/";
    head.body_follows = c.body_follows;
    const auto refusal = check_asset_request_head(head);
    // Stops the test on a mismatch, so that inside the `if` below c.refused is sure to hold a
    // value.
    ASSERT_EQ(refusal.has_value(), c.refused.has_value()) << c.method << " " << c.body_follows;
    if (refusal) {
      EXPECT_EQ(refusal->status, *c.refused) << c.method;
    }
  }
}

}  // namespace
}  // namespace corvane::client::web_assets
